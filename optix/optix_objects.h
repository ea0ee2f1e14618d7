#pragma once
// Move-only owners of the OptiX program objects a simulator creates. Replacing or destroying
// one destroys the object it held, so a pipeline built again after a failed attempt leaks nothing.
#include "optix/device_handles.h"
#include "optix/optix_api.h"

namespace dorv {

// Results ignored: nothing useful can be done about a failed release.
inline void destroy_module(OptixModule m) { optixModuleDestroy(m); }
inline void destroy_program_group(OptixProgramGroup g) { optixProgramGroupDestroy(g); }
inline void destroy_pipeline(OptixPipeline p) { optixPipelineDestroy(p); }

using ModuleHandle = UniqueHandle<OptixModule, destroy_module>;
using ProgramGroupHandle = UniqueHandle<OptixProgramGroup, destroy_program_group>;
using PipelineHandle = UniqueHandle<OptixPipeline, destroy_pipeline>;

} // namespace dorv
