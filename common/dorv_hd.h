#pragma once
// Marks functions that both the host code and CUDA device code compile.
#if defined(__CUDACC__)
#define DORV_HD __host__ __device__
#else
#define DORV_HD
#endif
