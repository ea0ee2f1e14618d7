#pragma once
// The OptiX 9.1 host API as this backend uses it, written from NVIDIA's published API
// reference: opaque handles, result codes, the build, program, pipeline and launch records,
// and the ABI-118 function table through which every call goes. The module never links the
// OptiX library; OptiXContext loads the driver's libnvoptix.so.1 at run time and fills
// g_optixFunctionTable_118 (see load_optix_function_table below).
//
// With -DOptiX_INSTALL_DIR=<sdk> CMake defines DORV_OPTIX_SDK and the SDK's own headers are
// used instead; the size checks at the end then hold the SDK to the same ABI.
//
// Only the fields and entries the backend reads are typed; unused table entries are kept as
// untyped slots so that every used entry sits at its ABI offset.
#include <cstddef>
#include <cstdint>

#if defined(DORV_OPTIX_SDK)

#define OPTIX_FUNCTION_TABLE_SYMBOL g_optixFunctionTable_118
#include <optix.h>
#include <optix_function_table.h>
#include <optix_stubs.h>

#else // our own declarations

// CUDA driver types, declared as the driver API declares them so that the CUDA headers, when
// included too, agree.
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;
typedef unsigned long long CUdeviceptr;

#define OPTIX_VERSION 90100
#define OPTIX_ABI_VERSION 118

#define OPTIX_SBT_RECORD_HEADER_SIZE ((size_t)32)
#define OPTIX_SBT_RECORD_ALIGNMENT 16ull
#define OPTIX_ACCEL_BUFFER_BYTE_ALIGNMENT 128ull
#define OPTIX_INSTANCE_BYTE_ALIGNMENT 16ull
#define OPTIX_TRANSFORM_BYTE_ALIGNMENT 64ull

typedef struct OptixDeviceContext_t* OptixDeviceContext;
typedef struct OptixModule_t* OptixModule;
typedef struct OptixProgramGroup_t* OptixProgramGroup;
typedef struct OptixPipeline_t* OptixPipeline;
typedef struct OptixTask_t* OptixTask;
typedef unsigned long long OptixTraversableHandle;

typedef enum OptixResult {
    OPTIX_SUCCESS = 0,
    OPTIX_ERROR_INVALID_VALUE = 7001,
    OPTIX_ERROR_HOST_OUT_OF_MEMORY = 7002,
    OPTIX_ERROR_INVALID_OPERATION = 7003,
    OPTIX_ERROR_FILE_IO_ERROR = 7004,
    OPTIX_ERROR_INVALID_FILE_FORMAT = 7005,
    OPTIX_ERROR_DISK_CACHE_INVALID_PATH = 7010,
    OPTIX_ERROR_DISK_CACHE_PERMISSION_ERROR = 7011,
    OPTIX_ERROR_DISK_CACHE_DATABASE_ERROR = 7012,
    OPTIX_ERROR_DISK_CACHE_INVALID_DATA = 7013,
    OPTIX_ERROR_LAUNCH_FAILURE = 7050,
    OPTIX_ERROR_INVALID_DEVICE_CONTEXT = 7051,
    OPTIX_ERROR_CUDA_NOT_INITIALIZED = 7052,
    OPTIX_ERROR_VALIDATION_FAILURE = 7053,
    OPTIX_ERROR_INVALID_INPUT = 7200,
    OPTIX_ERROR_INVALID_LAUNCH_PARAMETER = 7201,
    OPTIX_ERROR_INVALID_PAYLOAD_ACCESS = 7202,
    OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS = 7203,
    OPTIX_ERROR_INVALID_FUNCTION_USE = 7204,
    OPTIX_ERROR_INVALID_FUNCTION_ARGUMENTS = 7205,
    OPTIX_ERROR_PIPELINE_OUT_OF_CONSTANT_MEMORY = 7250,
    OPTIX_ERROR_PIPELINE_LINK_ERROR = 7251,
    OPTIX_ERROR_ILLEGAL_DURING_TASK_EXECUTE = 7270,
    OPTIX_ERROR_INTERNAL_COMPILER_ERROR = 7299,
    OPTIX_ERROR_DENOISER_MODEL_NOT_SET = 7300,
    OPTIX_ERROR_DENOISER_NOT_INITIALIZED = 7301,
    OPTIX_ERROR_NOT_COMPATIBLE = 7400,
    OPTIX_ERROR_PAYLOAD_TYPE_MISMATCH = 7500,
    OPTIX_ERROR_PAYLOAD_TYPE_RESOLUTION_FAILED = 7501,
    OPTIX_ERROR_PAYLOAD_TYPE_ID_INVALID = 7502,
    OPTIX_ERROR_NOT_SUPPORTED = 7800,
    OPTIX_ERROR_UNSUPPORTED_ABI_VERSION = 7801,
    OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH = 7802,
    OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS = 7803,
    OPTIX_ERROR_LIBRARY_NOT_FOUND = 7804,
    OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND = 7805,
    OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE = 7806,
    OPTIX_ERROR_DEVICE_OUT_OF_MEMORY = 7807,
    OPTIX_ERROR_INVALID_POINTER = 7808,
    OPTIX_ERROR_CUDA_ERROR = 7900,
    OPTIX_ERROR_INTERNAL_ERROR = 7990,
    OPTIX_ERROR_UNKNOWN = 7999,
} OptixResult;

// Device context.
typedef void (*OptixLogCallback)(unsigned int level, const char* tag, const char* message, void* cbdata);

typedef enum OptixDeviceContextValidationMode {
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF = 0,
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_ALL = 0xFFFFFFFF,
} OptixDeviceContextValidationMode;

typedef struct OptixDeviceContextOptions {
    OptixLogCallback logCallbackFunction;
    void* logCallbackData;
    int logCallbackLevel;
    OptixDeviceContextValidationMode validationMode;
} OptixDeviceContextOptions;

typedef enum OptixDeviceProperty {
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRACE_DEPTH = 0x2001,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRAVERSABLE_GRAPH_DEPTH = 0x2002,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_PRIMITIVES_PER_GAS = 0x2003,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCES_PER_IAS = 0x2004,
    OPTIX_DEVICE_PROPERTY_RTCORE_VERSION = 0x2005,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCE_ID = 0x2006,
    OPTIX_DEVICE_PROPERTY_LIMIT_NUM_BITS_INSTANCE_VISIBILITY_MASK = 0x2007,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_RECORDS_PER_GAS = 0x2008,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_OFFSET = 0x2009,
} OptixDeviceProperty;

// Acceleration structures.
typedef enum OptixBuildInputType {
    OPTIX_BUILD_INPUT_TYPE_TRIANGLES = 0x2141,
    OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES = 0x2142,
    OPTIX_BUILD_INPUT_TYPE_INSTANCES = 0x2143,
    OPTIX_BUILD_INPUT_TYPE_INSTANCE_POINTERS = 0x2144,
    OPTIX_BUILD_INPUT_TYPE_CURVES = 0x2145,
    OPTIX_BUILD_INPUT_TYPE_SPHERES = 0x2146,
} OptixBuildInputType;

typedef enum OptixVertexFormat {
    OPTIX_VERTEX_FORMAT_NONE = 0,
    OPTIX_VERTEX_FORMAT_FLOAT3 = 0x2121,
    OPTIX_VERTEX_FORMAT_FLOAT2 = 0x2122,
    OPTIX_VERTEX_FORMAT_HALF3 = 0x2123,
    OPTIX_VERTEX_FORMAT_HALF2 = 0x2124,
    OPTIX_VERTEX_FORMAT_SNORM16_3 = 0x2125,
    OPTIX_VERTEX_FORMAT_SNORM16_2 = 0x2126,
} OptixVertexFormat;

typedef enum OptixIndicesFormat {
    OPTIX_INDICES_FORMAT_NONE = 0,
    OPTIX_INDICES_FORMAT_UNSIGNED_SHORT3 = 0x2102,
    OPTIX_INDICES_FORMAT_UNSIGNED_INT3 = 0x2103,
} OptixIndicesFormat;

typedef enum OptixTransformFormat {
    OPTIX_TRANSFORM_FORMAT_NONE = 0,
    OPTIX_TRANSFORM_FORMAT_MATRIX_FLOAT12 = 0x21E1,
} OptixTransformFormat;

typedef enum OptixGeometryFlags {
    OPTIX_GEOMETRY_FLAG_NONE = 0,
    OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT = 1u << 0,
    OPTIX_GEOMETRY_FLAG_REQUIRE_SINGLE_ANYHIT_CALL = 1u << 1,
    OPTIX_GEOMETRY_FLAG_DISABLE_TRIANGLE_FACE_CULLING = 1u << 2,
} OptixGeometryFlags;

typedef enum OptixBuildFlags {
    OPTIX_BUILD_FLAG_NONE = 0,
    OPTIX_BUILD_FLAG_ALLOW_UPDATE = 1u << 0,
    OPTIX_BUILD_FLAG_ALLOW_COMPACTION = 1u << 1,
    OPTIX_BUILD_FLAG_PREFER_FAST_TRACE = 1u << 2,
    OPTIX_BUILD_FLAG_PREFER_FAST_BUILD = 1u << 3,
    OPTIX_BUILD_FLAG_ALLOW_RANDOM_VERTEX_ACCESS = 1u << 4,
    OPTIX_BUILD_FLAG_ALLOW_RANDOM_INSTANCE_ACCESS = 1u << 5,
    OPTIX_BUILD_FLAG_ALLOW_OPACITY_MICROMAP_UPDATE = 1u << 6,
    OPTIX_BUILD_FLAG_ALLOW_DISABLE_OPACITY_MICROMAPS = 1u << 7,
} OptixBuildFlags;

typedef enum OptixBuildOperation {
    OPTIX_BUILD_OPERATION_BUILD = 0x2161,
    OPTIX_BUILD_OPERATION_UPDATE = 0x2162,
} OptixBuildOperation;

typedef struct OptixMotionOptions {
    unsigned short numKeys;
    unsigned short flags;
    float timeBegin;
    float timeEnd;
} OptixMotionOptions;

typedef struct OptixAccelBuildOptions {
    unsigned int buildFlags;
    OptixBuildOperation operation;
    OptixMotionOptions motionOptions;
} OptixAccelBuildOptions;

typedef struct OptixAccelBufferSizes {
    size_t outputSizeInBytes;
    size_t tempSizeInBytes;
    size_t tempUpdateSizeInBytes;
} OptixAccelBufferSizes;

typedef enum OptixAccelPropertyType {
    OPTIX_PROPERTY_TYPE_COMPACTED_SIZE = 0x2181,
    OPTIX_PROPERTY_TYPE_AABBS = 0x2182,
} OptixAccelPropertyType;

typedef struct OptixAccelEmitDesc {
    CUdeviceptr result;
    OptixAccelPropertyType type;
} OptixAccelEmitDesc;

// Micromap inputs of a triangle build; the backend leaves them zero.
typedef struct OptixBuildInputOpacityMicromap {
    unsigned int indexingMode;
    CUdeviceptr opacityMicromapArray;
    CUdeviceptr indexBuffer;
    unsigned int indexSizeInBytes;
    unsigned int indexStrideInBytes;
    unsigned int indexOffset;
    unsigned int numMicromapUsageCounts;
    const void* micromapUsageCounts;
} OptixBuildInputOpacityMicromap;

typedef struct OptixBuildInputDisplacementMicromap {
    unsigned int indexingMode;
    CUdeviceptr displacementMicromapArray;
    CUdeviceptr displacementMicromapIndexBuffer;
    CUdeviceptr vertexDirectionsBuffer;
    CUdeviceptr vertexBiasAndScaleBuffer;
    CUdeviceptr triangleFlagsBuffer;
    unsigned int displacementMicromapIndexOffset;
    unsigned int displacementMicromapIndexStrideInBytes;
    unsigned int displacementMicromapIndexFormat;
    unsigned int vertexDirectionFormat;
    unsigned int vertexDirectionStrideInBytes;
    unsigned int vertexBiasAndScaleFormat;
    unsigned int vertexBiasAndScaleStrideInBytes;
    unsigned int triangleFlagsStrideInBytes;
    unsigned int numDisplacementMicromapUsageCounts;
    const void* displacementMicromapUsageCounts;
} OptixBuildInputDisplacementMicromap;

typedef struct OptixBuildInputTriangleArray {
    const CUdeviceptr* vertexBuffers; // one per motion key
    unsigned int numVertices;
    OptixVertexFormat vertexFormat;
    unsigned int vertexStrideInBytes;
    CUdeviceptr indexBuffer;
    unsigned int numIndexTriplets;
    OptixIndicesFormat indexFormat;
    unsigned int indexStrideInBytes;
    CUdeviceptr preTransform;
    const unsigned int* flags; // one per SBT record
    unsigned int numSbtRecords;
    CUdeviceptr sbtIndexOffsetBuffer;
    unsigned int sbtIndexOffsetSizeInBytes;
    unsigned int sbtIndexOffsetStrideInBytes;
    unsigned int primitiveIndexOffset;
    OptixTransformFormat transformFormat;
    OptixBuildInputOpacityMicromap opacityMicromap;
    OptixBuildInputDisplacementMicromap displacementMicromap;
} OptixBuildInputTriangleArray;

typedef struct OptixBuildInputInstanceArray {
    CUdeviceptr instances;
    unsigned int numInstances;
    unsigned int instanceStride; // 0: tightly packed OptixInstance records
} OptixBuildInputInstanceArray;

typedef struct OptixBuildInput {
    OptixBuildInputType type;
    union {
        OptixBuildInputTriangleArray triangleArray;
        OptixBuildInputInstanceArray instanceArray;
        char pad[1024]; // room for the input kinds the backend does not use
    };
} OptixBuildInput;

typedef enum OptixInstanceFlags {
    OPTIX_INSTANCE_FLAG_NONE = 0,
    OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING = 1u << 0,
    OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING = 1u << 1,
    OPTIX_INSTANCE_FLAG_DISABLE_ANYHIT = 1u << 2,
    OPTIX_INSTANCE_FLAG_ENFORCE_ANYHIT = 1u << 3,
    OPTIX_INSTANCE_FLAG_FORCE_OPACITY_MICROMAP_2_STATE = 1u << 4,
    OPTIX_INSTANCE_FLAG_DISABLE_OPACITY_MICROMAPS = 1u << 5,
} OptixInstanceFlags;

typedef struct OptixInstance {
    float transform[12]; // row-major 3x4, object to world
    unsigned int instanceId;
    unsigned int sbtOffset;
    unsigned int visibilityMask;
    unsigned int flags;
    OptixTraversableHandle traversableHandle;
    unsigned int pad[2];
} OptixInstance;

typedef enum OptixTraversableType {
    OPTIX_TRAVERSABLE_TYPE_STATIC_TRANSFORM = 0x21C1,
    OPTIX_TRAVERSABLE_TYPE_MATRIX_MOTION_TRANSFORM = 0x21C2,
    OPTIX_TRAVERSABLE_TYPE_SRT_MOTION_TRANSFORM = 0x21C3,
} OptixTraversableType;

// Modules, program groups, pipelines.
typedef enum OptixCompileOptimizationLevel {
    OPTIX_COMPILE_OPTIMIZATION_DEFAULT = 0,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_0 = 0x2340,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_1 = 0x2341,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_2 = 0x2342,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_3 = 0x2343,
} OptixCompileOptimizationLevel;

typedef enum OptixCompileDebugLevel {
    OPTIX_COMPILE_DEBUG_LEVEL_DEFAULT = 0,
    OPTIX_COMPILE_DEBUG_LEVEL_NONE = 0x2350,
    OPTIX_COMPILE_DEBUG_LEVEL_MINIMAL = 0x2351,
    OPTIX_COMPILE_DEBUG_LEVEL_MODERATE = 0x2353,
    OPTIX_COMPILE_DEBUG_LEVEL_FULL = 0x2352,
} OptixCompileDebugLevel;

typedef struct OptixModuleCompileBoundValueEntry {
    size_t pipelineParamOffsetInBytes;
    size_t sizeInBytes;
    const void* boundValuePtr;
    const char* annotation;
} OptixModuleCompileBoundValueEntry;

typedef struct OptixPayloadType {
    unsigned int numPayloadValues;
    const unsigned int* payloadSemantics;
} OptixPayloadType;

typedef struct OptixModuleCompileOptions {
    int maxRegisterCount;
    OptixCompileOptimizationLevel optLevel;
    OptixCompileDebugLevel debugLevel;
    const OptixModuleCompileBoundValueEntry* boundValues;
    unsigned int numBoundValues;
    unsigned int numPayloadTypes;
    const OptixPayloadType* payloadTypes;
} OptixModuleCompileOptions;

typedef enum OptixTraversableGraphFlags {
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY = 0,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS = 1u << 0,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING = 1u << 1,
} OptixTraversableGraphFlags;

typedef enum OptixExceptionFlags {
    OPTIX_EXCEPTION_FLAG_NONE = 0,
    OPTIX_EXCEPTION_FLAG_STACK_OVERFLOW = 1u << 0,
    OPTIX_EXCEPTION_FLAG_TRACE_DEPTH = 1u << 1,
    OPTIX_EXCEPTION_FLAG_USER = 1u << 2,
} OptixExceptionFlags;

typedef enum OptixPrimitiveTypeFlags {
    OPTIX_PRIMITIVE_TYPE_FLAGS_CUSTOM = 1 << 0,
    OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE = 1 << 31,
} OptixPrimitiveTypeFlags;

typedef struct OptixPipelineCompileOptions {
    int usesMotionBlur;
    unsigned int traversableGraphFlags;
    int numPayloadValues;
    int numAttributeValues;
    unsigned int exceptionFlags;
    const char* pipelineLaunchParamsVariableName;
    unsigned int usesPrimitiveTypeFlags;
    int allowOpacityMicromaps;
    int allowClusteredGeometry;
} OptixPipelineCompileOptions;

// The callable depths are left 0 (no callables); they keep the record at least as large as
// the driver may read.
typedef struct OptixPipelineLinkOptions {
    unsigned int maxTraceDepth;
    unsigned int maxContinuationCallableDepth;
    unsigned int maxDirectCallableDepth;
} OptixPipelineLinkOptions;

typedef enum OptixProgramGroupKind {
    OPTIX_PROGRAM_GROUP_KIND_RAYGEN = 0x2421,
    OPTIX_PROGRAM_GROUP_KIND_MISS = 0x2422,
    OPTIX_PROGRAM_GROUP_KIND_EXCEPTION = 0x2423,
    OPTIX_PROGRAM_GROUP_KIND_HITGROUP = 0x2424,
    OPTIX_PROGRAM_GROUP_KIND_CALLABLES = 0x2425,
} OptixProgramGroupKind;

typedef enum OptixProgramGroupFlags {
    OPTIX_PROGRAM_GROUP_FLAGS_NONE = 0,
} OptixProgramGroupFlags;

typedef struct OptixProgramGroupSingleModule {
    OptixModule module;
    const char* entryFunctionName;
} OptixProgramGroupSingleModule;

typedef struct OptixProgramGroupHitgroup {
    OptixModule moduleCH;
    const char* entryFunctionNameCH;
    OptixModule moduleAH;
    const char* entryFunctionNameAH;
    OptixModule moduleIS;
    const char* entryFunctionNameIS;
} OptixProgramGroupHitgroup;

typedef struct OptixProgramGroupCallables {
    OptixModule moduleDC;
    const char* entryFunctionNameDC;
    OptixModule moduleCC;
    const char* entryFunctionNameCC;
} OptixProgramGroupCallables;

typedef struct OptixProgramGroupDesc {
    OptixProgramGroupKind kind;
    unsigned int flags;
    union {
        OptixProgramGroupSingleModule raygen;
        OptixProgramGroupSingleModule miss;
        OptixProgramGroupSingleModule exception;
        OptixProgramGroupCallables callables;
        OptixProgramGroupHitgroup hitgroup;
    };
} OptixProgramGroupDesc;

typedef struct OptixProgramGroupOptions {
    const OptixPayloadType* payloadType;
} OptixProgramGroupOptions;

typedef struct OptixStackSizes {
    unsigned int cssRG;
    unsigned int cssMS;
    unsigned int cssCH;
    unsigned int cssAH;
    unsigned int cssIS;
    unsigned int cssCC;
    unsigned int dssDC;
} OptixStackSizes;

// Launch.
typedef struct OptixShaderBindingTable {
    CUdeviceptr raygenRecord;
    CUdeviceptr exceptionRecord;
    CUdeviceptr missRecordBase;
    unsigned int missRecordStrideInBytes;
    unsigned int missRecordCount;
    CUdeviceptr hitgroupRecordBase;
    unsigned int hitgroupRecordStrideInBytes;
    unsigned int hitgroupRecordCount;
    CUdeviceptr callablesRecordBase;
    unsigned int callablesRecordStrideInBytes;
    unsigned int callablesRecordCount;
} OptixShaderBindingTable;

// Ray flags and hit kinds the device programs and the emulator share.
typedef enum OptixRayFlags {
    OPTIX_RAY_FLAG_NONE = 0u,
    OPTIX_RAY_FLAG_DISABLE_ANYHIT = 1u << 0,
    OPTIX_RAY_FLAG_ENFORCE_ANYHIT = 1u << 1,
    OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT = 1u << 2,
    OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT = 1u << 3,
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES = 1u << 4,
    OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES = 1u << 5,
    OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT = 1u << 6,
    OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT = 1u << 7,
} OptixRayFlags;

typedef enum OptixHitKind {
    OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE = 0xFE,
    OPTIX_HIT_KIND_TRIANGLE_BACK_FACE = 0xFF,
} OptixHitKind;

typedef enum OptixQueryFunctionTableOptions {
    OPTIX_QUERY_FUNCTION_TABLE_OPTION_DUMMY = 0,
} OptixQueryFunctionTableOptions;

// An entry the backend never calls: kept only so that the entries after it sit at their offsets.
typedef void (*OptixUnusedEntry)(void);

// The ABI-118 function table: 60 entries of 8 bytes, in the order of our reading of the API
// reference. No driver has checked that order; a build for a real device should use the SDK's
// headers (OptiX_INSTALL_DIR), whose table the size check below then holds to 480 bytes.
typedef struct OptixFunctionTable {
    // Error texts.
    const char* (*optixGetErrorName)(OptixResult result);
    const char* (*optixGetErrorString)(OptixResult result);
    // Device context.
    OptixResult (*optixDeviceContextCreate)(CUcontext fromContext, const OptixDeviceContextOptions* options,
                                            OptixDeviceContext* context);
    OptixResult (*optixDeviceContextDestroy)(OptixDeviceContext context);
    OptixResult (*optixDeviceContextGetProperty)(OptixDeviceContext context, OptixDeviceProperty property,
                                                 void* value, size_t sizeInBytes);
    OptixResult (*optixDeviceContextSetLogCallback)(OptixDeviceContext context, OptixLogCallback callbackFunction,
                                                    void* callbackData, unsigned int callbackLevel);
    OptixUnusedEntry optixDeviceContextSetCacheEnabled;
    OptixUnusedEntry optixDeviceContextSetCacheLocation;
    OptixUnusedEntry optixDeviceContextSetCacheDatabaseSizes;
    OptixUnusedEntry optixDeviceContextGetCacheEnabled;
    OptixUnusedEntry optixDeviceContextGetCacheLocation;
    OptixUnusedEntry optixDeviceContextGetCacheDatabaseSizes;
    // Modules.
    OptixResult (*optixModuleCreate)(OptixDeviceContext context, const OptixModuleCompileOptions* moduleCompileOptions,
                                     const OptixPipelineCompileOptions* pipelineCompileOptions, const char* input,
                                     size_t inputSize, char* logString, size_t* logStringSize, OptixModule* module);
    OptixUnusedEntry optixModuleCreateWithTasks;
    OptixUnusedEntry optixModuleGetCompilationState;
    OptixUnusedEntry optixModuleCancelCreate;
    OptixResult (*optixModuleDestroy)(OptixModule module);
    OptixUnusedEntry optixBuiltinISModuleGet;
    // Tasks.
    OptixUnusedEntry optixTaskExecute;
    OptixUnusedEntry optixTaskGetSerializationKey;
    OptixUnusedEntry optixTaskSerializeOutput;
    OptixUnusedEntry optixTaskDeserializeOutput;
    // Program groups.
    OptixResult (*optixProgramGroupCreate)(OptixDeviceContext context, const OptixProgramGroupDesc* programDescriptions,
                                           unsigned int numProgramGroups, const OptixProgramGroupOptions* options,
                                           char* logString, size_t* logStringSize, OptixProgramGroup* programGroups);
    OptixResult (*optixProgramGroupDestroy)(OptixProgramGroup programGroup);
    OptixResult (*optixProgramGroupGetStackSize)(OptixProgramGroup programGroup, OptixStackSizes* stackSizes,
                                                 OptixPipeline pipeline);
    // Pipelines.
    OptixResult (*optixPipelineCreate)(OptixDeviceContext context,
                                       const OptixPipelineCompileOptions* pipelineCompileOptions,
                                       const OptixPipelineLinkOptions* pipelineLinkOptions,
                                       const OptixProgramGroup* programGroups, unsigned int numProgramGroups,
                                       char* logString, size_t* logStringSize, OptixPipeline* pipeline);
    OptixResult (*optixPipelineDestroy)(OptixPipeline pipeline);
    OptixResult (*optixPipelineSetStackSize)(OptixPipeline pipeline, unsigned int directCallableStackSizeFromTraversal,
                                             unsigned int directCallableStackSizeFromState,
                                             unsigned int continuationStackSize, unsigned int maxTraversableGraphDepth);
    // Acceleration structures.
    OptixResult (*optixAccelComputeMemoryUsage)(OptixDeviceContext context, const OptixAccelBuildOptions* accelOptions,
                                                const OptixBuildInput* buildInputs, unsigned int numBuildInputs,
                                                OptixAccelBufferSizes* bufferSizes);
    OptixResult (*optixAccelBuild)(OptixDeviceContext context, CUstream stream, const OptixAccelBuildOptions* accelOptions,
                                   const OptixBuildInput* buildInputs, unsigned int numBuildInputs,
                                   CUdeviceptr tempBuffer, size_t tempBufferSizeInBytes, CUdeviceptr outputBuffer,
                                   size_t outputBufferSizeInBytes, OptixTraversableHandle* outputHandle,
                                   const OptixAccelEmitDesc* emittedProperties, unsigned int numEmittedProperties);
    OptixUnusedEntry optixAccelGetRelocationInfo;
    OptixUnusedEntry optixCheckRelocationCompatibility;
    OptixUnusedEntry optixAccelRelocate;
    OptixResult (*optixAccelCompact)(OptixDeviceContext context, CUstream stream, OptixTraversableHandle inputHandle,
                                     CUdeviceptr outputBuffer, size_t outputBufferSizeInBytes,
                                     OptixTraversableHandle* outputHandle);
    OptixUnusedEntry optixAccelEmitProperty;
    OptixResult (*optixConvertPointerToTraversableHandle)(OptixDeviceContext onDevice, CUdeviceptr pointer,
                                                          OptixTraversableType traversableType,
                                                          OptixTraversableHandle* traversableHandle);
    OptixUnusedEntry optixOpacityMicromapArrayComputeMemoryUsage;
    OptixUnusedEntry optixOpacityMicromapArrayBuild;
    OptixUnusedEntry optixOpacityMicromapArrayGetRelocationInfo;
    OptixUnusedEntry optixOpacityMicromapArrayRelocate;
    OptixUnusedEntry optixDisplacementMicromapArrayComputeMemoryUsage;
    OptixUnusedEntry optixDisplacementMicromapArrayBuild;
    OptixUnusedEntry optixClusterAccelComputeMemoryUsage;
    OptixUnusedEntry optixClusterAccelBuild;
    // Launch.
    OptixResult (*optixSbtRecordPackHeader)(OptixProgramGroup programGroup, void* sbtRecordHeaderHostPointer);
    OptixResult (*optixLaunch)(OptixPipeline pipeline, CUstream stream, CUdeviceptr pipelineParams,
                               size_t pipelineParamsSize, const OptixShaderBindingTable* sbt, unsigned int width,
                               unsigned int height, unsigned int depth);
    // Cooperative vectors and the denoiser: not used.
    OptixUnusedEntry optixCoopVecMatrixConvert;
    OptixUnusedEntry optixCoopVecMatrixComputeSize;
    OptixUnusedEntry optixDenoiserCreate;
    OptixUnusedEntry optixDenoiserCreateWithUserModel;
    OptixUnusedEntry optixDenoiserDestroy;
    OptixUnusedEntry optixDenoiserComputeMemoryResources;
    OptixUnusedEntry optixDenoiserSetup;
    OptixUnusedEntry optixDenoiserInvoke;
    OptixUnusedEntry optixDenoiserComputeIntensity;
    OptixUnusedEntry optixDenoiserComputeAverageColor;
    OptixUnusedEntry reserved1;
    OptixUnusedEntry reserved2;
    OptixUnusedEntry reserved3;
    OptixUnusedEntry reserved4;
} OptixFunctionTable;

// The process-wide table (defined in optix/function_table.cpp, exported by the module).
extern "C" OptixFunctionTable g_optixFunctionTable_118;

// Calls through the table, under the API's own names, so that the backend reads alike with
// our header and with the SDK's.
inline const char* optixGetErrorName(OptixResult r) { return g_optixFunctionTable_118.optixGetErrorName(r); }
inline const char* optixGetErrorString(OptixResult r) { return g_optixFunctionTable_118.optixGetErrorString(r); }
inline OptixResult optixDeviceContextCreate(CUcontext from, const OptixDeviceContextOptions* options,
                                            OptixDeviceContext* context) {
    return g_optixFunctionTable_118.optixDeviceContextCreate(from, options, context);
}
inline OptixResult optixDeviceContextDestroy(OptixDeviceContext context) {
    return g_optixFunctionTable_118.optixDeviceContextDestroy(context);
}
inline OptixResult optixDeviceContextGetProperty(OptixDeviceContext context, OptixDeviceProperty property, void* value,
                                                 size_t size) {
    return g_optixFunctionTable_118.optixDeviceContextGetProperty(context, property, value, size);
}
inline OptixResult optixDeviceContextSetLogCallback(OptixDeviceContext context, OptixLogCallback callback, void* data,
                                                    unsigned int level) {
    return g_optixFunctionTable_118.optixDeviceContextSetLogCallback(context, callback, data, level);
}
inline OptixResult optixModuleCreate(OptixDeviceContext context, const OptixModuleCompileOptions* moduleOptions,
                                     const OptixPipelineCompileOptions* pipelineOptions, const char* input,
                                     size_t inputSize, char* log, size_t* logSize, OptixModule* module) {
    return g_optixFunctionTable_118.optixModuleCreate(context, moduleOptions, pipelineOptions, input, inputSize, log,
                                                      logSize, module);
}
inline OptixResult optixModuleDestroy(OptixModule module) { return g_optixFunctionTable_118.optixModuleDestroy(module); }
inline OptixResult optixProgramGroupCreate(OptixDeviceContext context, const OptixProgramGroupDesc* descs,
                                           unsigned int count, const OptixProgramGroupOptions* options, char* log,
                                           size_t* logSize, OptixProgramGroup* groups) {
    return g_optixFunctionTable_118.optixProgramGroupCreate(context, descs, count, options, log, logSize, groups);
}
inline OptixResult optixProgramGroupDestroy(OptixProgramGroup group) {
    return g_optixFunctionTable_118.optixProgramGroupDestroy(group);
}
inline OptixResult optixProgramGroupGetStackSize(OptixProgramGroup group, OptixStackSizes* sizes,
                                                 OptixPipeline pipeline) {
    return g_optixFunctionTable_118.optixProgramGroupGetStackSize(group, sizes, pipeline);
}
inline OptixResult optixPipelineCreate(OptixDeviceContext context, const OptixPipelineCompileOptions* compileOptions,
                                       const OptixPipelineLinkOptions* linkOptions, const OptixProgramGroup* groups,
                                       unsigned int count, char* log, size_t* logSize, OptixPipeline* pipeline) {
    return g_optixFunctionTable_118.optixPipelineCreate(context, compileOptions, linkOptions, groups, count, log,
                                                        logSize, pipeline);
}
inline OptixResult optixPipelineDestroy(OptixPipeline pipeline) {
    return g_optixFunctionTable_118.optixPipelineDestroy(pipeline);
}
inline OptixResult optixPipelineSetStackSize(OptixPipeline pipeline, unsigned int dcFromTraversal,
                                             unsigned int dcFromState, unsigned int continuation,
                                             unsigned int maxGraphDepth) {
    return g_optixFunctionTable_118.optixPipelineSetStackSize(pipeline, dcFromTraversal, dcFromState, continuation,
                                                              maxGraphDepth);
}
inline OptixResult optixAccelComputeMemoryUsage(OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                                const OptixBuildInput* inputs, unsigned int count,
                                                OptixAccelBufferSizes* sizes) {
    return g_optixFunctionTable_118.optixAccelComputeMemoryUsage(context, options, inputs, count, sizes);
}
inline OptixResult optixAccelBuild(OptixDeviceContext context, CUstream stream, const OptixAccelBuildOptions* options,
                                   const OptixBuildInput* inputs, unsigned int count, CUdeviceptr temp,
                                   size_t tempSize, CUdeviceptr output, size_t outputSize,
                                   OptixTraversableHandle* handle, const OptixAccelEmitDesc* emitted,
                                   unsigned int numEmitted) {
    return g_optixFunctionTable_118.optixAccelBuild(context, stream, options, inputs, count, temp, tempSize, output,
                                                    outputSize, handle, emitted, numEmitted);
}
inline OptixResult optixAccelCompact(OptixDeviceContext context, CUstream stream, OptixTraversableHandle input,
                                     CUdeviceptr output, size_t outputSize, OptixTraversableHandle* handle) {
    return g_optixFunctionTable_118.optixAccelCompact(context, stream, input, output, outputSize, handle);
}
inline OptixResult optixConvertPointerToTraversableHandle(OptixDeviceContext context, CUdeviceptr pointer,
                                                          OptixTraversableType type, OptixTraversableHandle* handle) {
    return g_optixFunctionTable_118.optixConvertPointerToTraversableHandle(context, pointer, type, handle);
}
inline OptixResult optixSbtRecordPackHeader(OptixProgramGroup group, void* header) {
    return g_optixFunctionTable_118.optixSbtRecordPackHeader(group, header);
}
inline OptixResult optixLaunch(OptixPipeline pipeline, CUstream stream, CUdeviceptr params, size_t paramsSize,
                               const OptixShaderBindingTable* sbt, unsigned int width, unsigned int height,
                               unsigned int depth) {
    return g_optixFunctionTable_118.optixLaunch(pipeline, stream, params, paramsSize, sbt, width, height, depth);
}

#endif // DORV_OPTIX_SDK

// The driver's entry point: fills a function table of the given ABI version and size.
typedef OptixResult (*OptixQueryFunctionTableFn)(int abiId, unsigned int numOptions,
                                                 OptixQueryFunctionTableOptions* optionKeys, const void** optionValues,
                                                 void* functionTable, size_t sizeOfTable);

namespace dorv::optix_api {

inline constexpr int kAbiVersion = 118;
inline constexpr std::size_t kFunctionTableBytes = 480;
inline constexpr const char* kLibraryName = "libnvoptix.so.1";
inline constexpr const char* kQuerySymbol = "optixQueryFunctionTable";

// Loads the driver's OptiX library (it stays loaded for the rest of the process) and fills
// g_optixFunctionTable_118: clears the two error-text entries, dlopen(kLibraryName, RTLD_NOW),
// dlsym(kQuerySymbol), then the query with (kAbiVersion, 0 options, table, kFunctionTableBytes).
// Returns 0, OPTIX_ERROR_LIBRARY_NOT_FOUND, OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND or the query's
// own nonzero result.
int load_optix_function_table();

} // namespace dorv::optix_api

// ---- ABI checks ------------------------------------------------------------------------------
// What the backend relies on, whichever header is in use: the table the driver fills and the
// records whose bytes the backend writes itself.
static_assert(sizeof(OptixTraversableHandle) == 8);
static_assert(sizeof(CUdeviceptr) == 8);
static_assert(sizeof(OptixResult) == 4);
static_assert(sizeof(OptixFunctionTable) == dorv::optix_api::kFunctionTableBytes, "ABI-118 table is 480 bytes");
static_assert(sizeof(OptixInstance) == 80);
static_assert(sizeof(OptixShaderBindingTable) == 64);
static_assert(OPTIX_SBT_RECORD_HEADER_SIZE == 32);

#if !defined(DORV_OPTIX_SDK)
// Our own declarations: every size and every offset.
#define DORV_OPTIX_OFFSET(type, field, value) static_assert(offsetof(type, field) == (value), #type "::" #field)

static_assert(sizeof(OptixDeviceContextOptions) == 24);
DORV_OPTIX_OFFSET(OptixDeviceContextOptions, logCallbackFunction, 0);
DORV_OPTIX_OFFSET(OptixDeviceContextOptions, logCallbackData, 8);
DORV_OPTIX_OFFSET(OptixDeviceContextOptions, logCallbackLevel, 16);
DORV_OPTIX_OFFSET(OptixDeviceContextOptions, validationMode, 20);

static_assert(sizeof(OptixMotionOptions) == 12);
DORV_OPTIX_OFFSET(OptixMotionOptions, numKeys, 0);
DORV_OPTIX_OFFSET(OptixMotionOptions, flags, 2);
DORV_OPTIX_OFFSET(OptixMotionOptions, timeBegin, 4);
DORV_OPTIX_OFFSET(OptixMotionOptions, timeEnd, 8);

static_assert(sizeof(OptixAccelBuildOptions) == 20);
DORV_OPTIX_OFFSET(OptixAccelBuildOptions, buildFlags, 0);
DORV_OPTIX_OFFSET(OptixAccelBuildOptions, operation, 4);
DORV_OPTIX_OFFSET(OptixAccelBuildOptions, motionOptions, 8);

static_assert(sizeof(OptixAccelBufferSizes) == 24);
DORV_OPTIX_OFFSET(OptixAccelBufferSizes, outputSizeInBytes, 0);
DORV_OPTIX_OFFSET(OptixAccelBufferSizes, tempSizeInBytes, 8);
DORV_OPTIX_OFFSET(OptixAccelBufferSizes, tempUpdateSizeInBytes, 16);

static_assert(sizeof(OptixAccelEmitDesc) == 16);
DORV_OPTIX_OFFSET(OptixAccelEmitDesc, result, 0);
DORV_OPTIX_OFFSET(OptixAccelEmitDesc, type, 8);

static_assert(sizeof(OptixBuildInputOpacityMicromap) == 48);
static_assert(sizeof(OptixBuildInputDisplacementMicromap) == 96);
static_assert(sizeof(OptixBuildInputTriangleArray) == 240);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, vertexBuffers, 0);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, numVertices, 8);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, vertexFormat, 12);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, vertexStrideInBytes, 16);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, indexBuffer, 24);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, numIndexTriplets, 32);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, indexFormat, 36);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, indexStrideInBytes, 40);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, preTransform, 48);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, flags, 56);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, numSbtRecords, 64);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, sbtIndexOffsetBuffer, 72);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, sbtIndexOffsetSizeInBytes, 80);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, sbtIndexOffsetStrideInBytes, 84);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, primitiveIndexOffset, 88);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, transformFormat, 92);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, opacityMicromap, 96);
DORV_OPTIX_OFFSET(OptixBuildInputTriangleArray, displacementMicromap, 144);

static_assert(sizeof(OptixBuildInputInstanceArray) == 16);
DORV_OPTIX_OFFSET(OptixBuildInputInstanceArray, instances, 0);
DORV_OPTIX_OFFSET(OptixBuildInputInstanceArray, numInstances, 8);
DORV_OPTIX_OFFSET(OptixBuildInputInstanceArray, instanceStride, 12);

static_assert(sizeof(OptixBuildInput) == 1032);
DORV_OPTIX_OFFSET(OptixBuildInput, type, 0);
DORV_OPTIX_OFFSET(OptixBuildInput, triangleArray, 8);
DORV_OPTIX_OFFSET(OptixBuildInput, instanceArray, 8);

static_assert(sizeof(OptixInstance) == 80);
DORV_OPTIX_OFFSET(OptixInstance, transform, 0);
DORV_OPTIX_OFFSET(OptixInstance, instanceId, 48);
DORV_OPTIX_OFFSET(OptixInstance, sbtOffset, 52);
DORV_OPTIX_OFFSET(OptixInstance, visibilityMask, 56);
DORV_OPTIX_OFFSET(OptixInstance, flags, 60);
DORV_OPTIX_OFFSET(OptixInstance, traversableHandle, 64);
DORV_OPTIX_OFFSET(OptixInstance, pad, 72);

static_assert(sizeof(OptixModuleCompileOptions) == 40);
DORV_OPTIX_OFFSET(OptixModuleCompileOptions, maxRegisterCount, 0);
DORV_OPTIX_OFFSET(OptixModuleCompileOptions, optLevel, 4);
DORV_OPTIX_OFFSET(OptixModuleCompileOptions, debugLevel, 8);
DORV_OPTIX_OFFSET(OptixModuleCompileOptions, boundValues, 16);
DORV_OPTIX_OFFSET(OptixModuleCompileOptions, numBoundValues, 24);
DORV_OPTIX_OFFSET(OptixModuleCompileOptions, numPayloadTypes, 28);
DORV_OPTIX_OFFSET(OptixModuleCompileOptions, payloadTypes, 32);

static_assert(sizeof(OptixPipelineCompileOptions) == 48);
DORV_OPTIX_OFFSET(OptixPipelineCompileOptions, usesMotionBlur, 0);
DORV_OPTIX_OFFSET(OptixPipelineCompileOptions, traversableGraphFlags, 4);
DORV_OPTIX_OFFSET(OptixPipelineCompileOptions, numPayloadValues, 8);
DORV_OPTIX_OFFSET(OptixPipelineCompileOptions, numAttributeValues, 12);
DORV_OPTIX_OFFSET(OptixPipelineCompileOptions, exceptionFlags, 16);
DORV_OPTIX_OFFSET(OptixPipelineCompileOptions, pipelineLaunchParamsVariableName, 24);
DORV_OPTIX_OFFSET(OptixPipelineCompileOptions, usesPrimitiveTypeFlags, 32);
DORV_OPTIX_OFFSET(OptixPipelineCompileOptions, allowOpacityMicromaps, 36);

static_assert(sizeof(OptixPipelineLinkOptions) == 12);
DORV_OPTIX_OFFSET(OptixPipelineLinkOptions, maxTraceDepth, 0);
DORV_OPTIX_OFFSET(OptixPipelineLinkOptions, maxContinuationCallableDepth, 4);
DORV_OPTIX_OFFSET(OptixPipelineLinkOptions, maxDirectCallableDepth, 8);

static_assert(sizeof(OptixProgramGroupSingleModule) == 16);
static_assert(sizeof(OptixProgramGroupHitgroup) == 48);
DORV_OPTIX_OFFSET(OptixProgramGroupHitgroup, moduleCH, 0);
DORV_OPTIX_OFFSET(OptixProgramGroupHitgroup, entryFunctionNameCH, 8);
DORV_OPTIX_OFFSET(OptixProgramGroupHitgroup, moduleAH, 16);
DORV_OPTIX_OFFSET(OptixProgramGroupHitgroup, moduleIS, 32);
static_assert(sizeof(OptixProgramGroupCallables) == 32);
static_assert(sizeof(OptixProgramGroupDesc) == 56);
DORV_OPTIX_OFFSET(OptixProgramGroupDesc, kind, 0);
DORV_OPTIX_OFFSET(OptixProgramGroupDesc, flags, 4);
DORV_OPTIX_OFFSET(OptixProgramGroupDesc, raygen, 8);
DORV_OPTIX_OFFSET(OptixProgramGroupDesc, miss, 8);
DORV_OPTIX_OFFSET(OptixProgramGroupDesc, hitgroup, 8);
static_assert(sizeof(OptixProgramGroupOptions) == 8);
static_assert(sizeof(OptixStackSizes) == 28);

static_assert(sizeof(OptixShaderBindingTable) == 64);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, raygenRecord, 0);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, exceptionRecord, 8);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, missRecordBase, 16);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, missRecordStrideInBytes, 24);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, missRecordCount, 28);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, hitgroupRecordBase, 32);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, hitgroupRecordStrideInBytes, 40);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, hitgroupRecordCount, 44);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, callablesRecordBase, 48);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, callablesRecordStrideInBytes, 56);
DORV_OPTIX_OFFSET(OptixShaderBindingTable, callablesRecordCount, 60);

// Function-table entries the backend calls, at their ABI offsets.
DORV_OPTIX_OFFSET(OptixFunctionTable, optixGetErrorName, 0);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixGetErrorString, 8);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixDeviceContextCreate, 16);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixDeviceContextDestroy, 24);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixDeviceContextGetProperty, 32);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixDeviceContextSetLogCallback, 40);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixModuleCreate, 96);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixModuleDestroy, 128);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixProgramGroupCreate, 176);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixProgramGroupDestroy, 184);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixProgramGroupGetStackSize, 192);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixPipelineCreate, 200);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixPipelineDestroy, 208);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixPipelineSetStackSize, 216);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixAccelComputeMemoryUsage, 224);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixAccelBuild, 232);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixAccelCompact, 264);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixConvertPointerToTraversableHandle, 280);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixSbtRecordPackHeader, 352);
DORV_OPTIX_OFFSET(OptixFunctionTable, optixLaunch, 360);

#undef DORV_OPTIX_OFFSET
#endif // !DORV_OPTIX_SDK

// ---------------------------------------------------------------------------------------
// Device functions for the programs compiled to PTX, under their documented names and
// signatures. Each is one call of the OptiX intrinsic that the driver's compiler replaces; the
// SDK's own headers bring their equivalents when DORV_OPTIX_SDK is set.
#if defined(__CUDACC__) && !defined(DORV_OPTIX_SDK)
#include <vector_types.h>

typedef unsigned int OptixVisibilityMask;

typedef enum OptixTransformType {
    OPTIX_TRANSFORM_TYPE_NONE = 0,
    OPTIX_TRANSFORM_TYPE_STATIC_TRANSFORM = 1,
    OPTIX_TRANSFORM_TYPE_MATRIX_MOTION_TRANSFORM = 2,
    OPTIX_TRANSFORM_TYPE_SRT_MOTION_TRANSFORM = 3,
    OPTIX_TRANSFORM_TYPE_INSTANCE = 4,
} OptixTransformType;

#define DORV_OPTIX_READ_U32(intrinsic)                                                                    \
    unsigned int value;                                                                                   \
    asm volatile("call (%0), " intrinsic ", ();" : "=r"(value) :);                                       \
    return value
#define DORV_OPTIX_READ_F32(intrinsic)                                                                    \
    float value;                                                                                          \
    asm volatile("call (%0), " intrinsic ", ();" : "=f"(value) :);                                       \
    return value

static __forceinline__ __device__ uint3 optixGetLaunchIndex() {
    unsigned int x, y, z;
    asm volatile("call (%0), _optix_get_launch_index_x, ();" : "=r"(x) :);
    asm volatile("call (%0), _optix_get_launch_index_y, ();" : "=r"(y) :);
    asm volatile("call (%0), _optix_get_launch_index_z, ();" : "=r"(z) :);
    return make_uint3(x, y, z);
}
static __forceinline__ __device__ uint3 optixGetLaunchDimensions() {
    unsigned int x, y, z;
    asm volatile("call (%0), _optix_get_launch_dimension_x, ();" : "=r"(x) :);
    asm volatile("call (%0), _optix_get_launch_dimension_y, ();" : "=r"(y) :);
    asm volatile("call (%0), _optix_get_launch_dimension_z, ();" : "=r"(z) :);
    return make_uint3(x, y, z);
}

// optixTrace with up to 32 payload values, by the typed trace intrinsic (payload type 0, the
// pipeline's default); values beyond the count given are passed as zeros and ignored.
template <typename... Payload>
static __forceinline__ __device__ void optixTrace(OptixTraversableHandle handle, float3 rayOrigin, float3 rayDirection,
                                                  float tmin, float tmax, float rayTime,
                                                  OptixVisibilityMask visibilityMask, unsigned int rayFlags,
                                                  unsigned int SBToffset, unsigned int SBTstride,
                                                  unsigned int missSBTIndex, Payload&... payload) {
    static_assert(sizeof...(Payload) <= 32, "OptiX carries at most 32 payload values");
    unsigned int p[33] = {payload..., 0u};
    for (unsigned int i = sizeof...(Payload); i < 32; ++i) p[i] = 0u;
    const unsigned int type = 0u;
    const unsigned int count = sizeof...(Payload);
    asm volatile(
        "call (%0,%1,%2,%3,%4,%5,%6,%7,%8,%9,%10,%11,%12,%13,%14,%15,%16,%17,%18,%19,%20,%21,%22,%23,%24,%25,%26,"
        "%27,%28,%29,%30,%31), _optix_trace_typed_32, (%32,%33,%34,%35,%36,%37,%38,%39,%40,%41,%42,%43,%44,%45,%46,"
        "%47,%48,%49,%50,%51,%52,%53,%54,%55,%56,%57,%58,%59,%60,%61,%62,%63,%64,%65,%66,%67,%68,%69,%70,%71,%72,"
        "%73,%74,%75,%76,%77,%78,%79,%80);"
        : "=r"(p[0]), "=r"(p[1]), "=r"(p[2]), "=r"(p[3]), "=r"(p[4]), "=r"(p[5]), "=r"(p[6]), "=r"(p[7]),
          "=r"(p[8]), "=r"(p[9]), "=r"(p[10]), "=r"(p[11]), "=r"(p[12]), "=r"(p[13]), "=r"(p[14]), "=r"(p[15]),
          "=r"(p[16]), "=r"(p[17]), "=r"(p[18]), "=r"(p[19]), "=r"(p[20]), "=r"(p[21]), "=r"(p[22]), "=r"(p[23]),
          "=r"(p[24]), "=r"(p[25]), "=r"(p[26]), "=r"(p[27]), "=r"(p[28]), "=r"(p[29]), "=r"(p[30]), "=r"(p[31])
        : "r"(type), "l"(handle), "f"(rayOrigin.x), "f"(rayOrigin.y), "f"(rayOrigin.z), "f"(rayDirection.x),
          "f"(rayDirection.y), "f"(rayDirection.z), "f"(tmin), "f"(tmax), "f"(rayTime), "r"(visibilityMask),
          "r"(rayFlags), "r"(SBToffset), "r"(SBTstride), "r"(missSBTIndex), "r"(count), "r"(p[0]), "r"(p[1]),
          "r"(p[2]), "r"(p[3]), "r"(p[4]), "r"(p[5]), "r"(p[6]), "r"(p[7]), "r"(p[8]), "r"(p[9]), "r"(p[10]),
          "r"(p[11]), "r"(p[12]), "r"(p[13]), "r"(p[14]), "r"(p[15]), "r"(p[16]), "r"(p[17]), "r"(p[18]),
          "r"(p[19]), "r"(p[20]), "r"(p[21]), "r"(p[22]), "r"(p[23]), "r"(p[24]), "r"(p[25]), "r"(p[26]),
          "r"(p[27]), "r"(p[28]), "r"(p[29]), "r"(p[30]), "r"(p[31])
        :);
    unsigned int i = 0;
    ((payload = p[i++]), ...);
}

static __forceinline__ __device__ unsigned int optixGetPayload(unsigned int index) {
    unsigned int value;
    asm volatile("call (%0), _optix_get_payload, (%1);" : "=r"(value) : "r"(index) :);
    return value;
}
static __forceinline__ __device__ void optixSetPayload(unsigned int index, unsigned int value) {
    asm volatile("call _optix_set_payload, (%0, %1);" : : "r"(index), "r"(value) :);
}
#define DORV_OPTIX_PAYLOAD_ACCESSORS(n)                                                                    \
    static __forceinline__ __device__ unsigned int optixGetPayload_##n() { return optixGetPayload(n); }    \
    static __forceinline__ __device__ void optixSetPayload_##n(unsigned int value) { optixSetPayload(n, value); }
DORV_OPTIX_PAYLOAD_ACCESSORS(0)
DORV_OPTIX_PAYLOAD_ACCESSORS(1)
DORV_OPTIX_PAYLOAD_ACCESSORS(2)
DORV_OPTIX_PAYLOAD_ACCESSORS(3)
DORV_OPTIX_PAYLOAD_ACCESSORS(4)
DORV_OPTIX_PAYLOAD_ACCESSORS(5)
DORV_OPTIX_PAYLOAD_ACCESSORS(6)
DORV_OPTIX_PAYLOAD_ACCESSORS(7)
#undef DORV_OPTIX_PAYLOAD_ACCESSORS

static __forceinline__ __device__ CUdeviceptr optixGetSbtDataPointer() {
    unsigned long long ptr;
    asm volatile("call (%0), _optix_get_sbt_data_ptr_64, ();" : "=l"(ptr) :);
    return ptr;
}

static __forceinline__ __device__ float3 optixGetWorldRayOrigin() {
    float x, y, z;
    asm volatile("call (%0), _optix_get_world_ray_origin_x, ();" : "=f"(x) :);
    asm volatile("call (%0), _optix_get_world_ray_origin_y, ();" : "=f"(y) :);
    asm volatile("call (%0), _optix_get_world_ray_origin_z, ();" : "=f"(z) :);
    return make_float3(x, y, z);
}
static __forceinline__ __device__ float3 optixGetWorldRayDirection() {
    float x, y, z;
    asm volatile("call (%0), _optix_get_world_ray_direction_x, ();" : "=f"(x) :);
    asm volatile("call (%0), _optix_get_world_ray_direction_y, ();" : "=f"(y) :);
    asm volatile("call (%0), _optix_get_world_ray_direction_z, ();" : "=f"(z) :);
    return make_float3(x, y, z);
}
static __forceinline__ __device__ float optixGetRayTmin() { DORV_OPTIX_READ_F32("_optix_get_ray_tmin"); }
// In a closest-hit program the distance of the hit.
static __forceinline__ __device__ float optixGetRayTmax() { DORV_OPTIX_READ_F32("_optix_get_ray_tmax"); }
static __forceinline__ __device__ float optixGetRayTime() { DORV_OPTIX_READ_F32("_optix_get_ray_time"); }
static __forceinline__ __device__ unsigned int optixGetRayFlags() { DORV_OPTIX_READ_U32("_optix_get_ray_flags"); }
static __forceinline__ __device__ unsigned int optixGetRayVisibilityMask() {
    DORV_OPTIX_READ_U32("_optix_get_ray_visibility_mask");
}

static __forceinline__ __device__ unsigned int optixGetPrimitiveIndex() { DORV_OPTIX_READ_U32("_optix_read_primitive_idx"); }
static __forceinline__ __device__ unsigned int optixGetSbtGASIndex() { DORV_OPTIX_READ_U32("_optix_read_sbt_gas_idx"); }
static __forceinline__ __device__ unsigned int optixGetInstanceId() { DORV_OPTIX_READ_U32("_optix_read_instance_id"); }
static __forceinline__ __device__ unsigned int optixGetInstanceIndex() { DORV_OPTIX_READ_U32("_optix_read_instance_idx"); }
static __forceinline__ __device__ unsigned int optixGetHitKind() { DORV_OPTIX_READ_U32("_optix_get_hit_kind"); }
static __forceinline__ __device__ bool optixIsTriangleFrontFaceHit() {
    return optixGetHitKind() == OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE;
}
static __forceinline__ __device__ bool optixIsTriangleBackFaceHit() {
    return optixGetHitKind() == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE;
}
static __forceinline__ __device__ float2 optixGetTriangleBarycentrics() {
    float u, v;
    asm volatile("call (%0, %1), _optix_get_triangle_barycentrics, ();" : "=f"(u), "=f"(v) :);
    return make_float2(u, v);
}

// The object-to-world matrix (3x4, row-major) of the current hit, composed along its transform
// list from the world down. The scenes here hold instance transforms only (no motion, no
// static transforms), so any other entry counts as the identity.
static __forceinline__ __device__ unsigned int optixGetTransformListSize() {
    DORV_OPTIX_READ_U32("_optix_get_transform_list_size");
}
static __forceinline__ __device__ OptixTraversableHandle optixGetTransformListHandle(unsigned int index) {
    unsigned long long handle;
    asm volatile("call (%0), _optix_get_transform_list_handle, (%1);" : "=l"(handle) : "r"(index) :);
    return handle;
}
static __forceinline__ __device__ OptixTransformType optixGetTransformTypeFromHandle(OptixTraversableHandle handle) {
    int type;
    asm volatile("call (%0), _optix_get_transform_type_from_handle, (%1);" : "=r"(type) : "l"(handle) :);
    return static_cast<OptixTransformType>(type);
}
static __forceinline__ __device__ const float4* optixGetInstanceTransformFromHandle(OptixTraversableHandle handle) {
    unsigned long long ptr;
    asm volatile("call (%0), _optix_get_instance_transform_from_handle, (%1);" : "=l"(ptr) : "l"(handle) :);
    return reinterpret_cast<const float4*>(ptr);
}
static __forceinline__ __device__ void optixGetObjectToWorldTransformMatrix(float m[12]) {
    for (int i = 0; i < 12; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f; // identity: entries 0, 5, 10
    const unsigned int size = optixGetTransformListSize();
    for (unsigned int level = 0; level < size; ++level) {
        const OptixTraversableHandle handle = optixGetTransformListHandle(level);
        if (optixGetTransformTypeFromHandle(handle) != OPTIX_TRANSFORM_TYPE_INSTANCE) continue;
        const float4* rows = optixGetInstanceTransformFromHandle(handle);
        float t[12];
        for (int r = 0; r < 3; ++r) {
            t[4 * r + 0] = rows[r].x;
            t[4 * r + 1] = rows[r].y;
            t[4 * r + 2] = rows[r].z;
            t[4 * r + 3] = rows[r].w;
        }
        // m = m * t: the deeper level acts first on an object point.
        float out[12];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                float v = m[4 * r + 0] * t[c] + m[4 * r + 1] * t[4 + c] + m[4 * r + 2] * t[8 + c];
                if (c == 3) v += m[4 * r + 3];
                out[4 * r + c] = v;
            }
        }
        for (int i = 0; i < 12; ++i) m[i] = out[i];
    }
}
static __forceinline__ __device__ float3 optixTransformPointFromObjectToWorldSpace(float3 p) {
    float m[12];
    optixGetObjectToWorldTransformMatrix(m);
    return make_float3(m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                       m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]);
}
static __forceinline__ __device__ float3 optixTransformVectorFromObjectToWorldSpace(float3 v) {
    float m[12];
    optixGetObjectToWorldTransformMatrix(m);
    return make_float3(m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
                       m[8] * v.x + m[9] * v.y + m[10] * v.z);
}
// Normals go with the inverse transpose of the linear part: its cofactor matrix over the
// determinant.
static __forceinline__ __device__ float3 optixTransformNormalFromObjectToWorldSpace(float3 n) {
    float m[12];
    optixGetObjectToWorldTransformMatrix(m);
    const float c00 = m[5] * m[10] - m[6] * m[9], c01 = m[6] * m[8] - m[4] * m[10], c02 = m[4] * m[9] - m[5] * m[8];
    const float c10 = m[2] * m[9] - m[1] * m[10], c11 = m[0] * m[10] - m[2] * m[8], c12 = m[1] * m[8] - m[0] * m[9];
    const float c20 = m[1] * m[6] - m[2] * m[5], c21 = m[2] * m[4] - m[0] * m[6], c22 = m[0] * m[5] - m[1] * m[4];
    const float s = 1.0f / (m[0] * c00 + m[1] * c01 + m[2] * c02);
    return make_float3(s * (c00 * n.x + c01 * n.y + c02 * n.z), s * (c10 * n.x + c11 * n.y + c12 * n.z),
                       s * (c20 * n.x + c21 * n.y + c22 * n.z));
}

#undef DORV_OPTIX_READ_U32
#undef DORV_OPTIX_READ_F32
#endif // __CUDACC__ && !DORV_OPTIX_SDK
