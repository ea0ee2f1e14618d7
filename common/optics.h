#pragma once
// The optics shared by the CPU tracers and the CUDA device code: random numbers, the shading
// frame and ray offset, sky radiance, scattering and its sampling, the periodic tile and the
// start of a terrain-following camera ray.
#include "common/bsdf.h"
#include "common/pcg32.h"
#include "common/periodic_tile.h"
#include "common/sky.h"
#include "common/surface_frame.h"
#include "common/terrain_following.h"
