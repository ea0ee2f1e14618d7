#pragma once
// The optics shared by the CPU tracers and the CUDA device code: random numbers, the shading
// frame and ray offset, sky radiance, scattering and its sampling, and the periodic tile.
#include "common/bsdf.h"
#include "common/pcg32.h"
#include "common/periodic_tile.h"
#include "common/sky.h"
#include "common/surface_frame.h"
