# Finds every library and tool the backends build against, each with a message that says
# what to install when it is missing (scripts/setup.sh installs all of them).

find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module
             OPTIONAL_COMPONENTS Development.Embed)
find_package(pybind11 3.0 CONFIG QUIET)
if(NOT pybind11_FOUND)
  execute_process(COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
                  OUTPUT_VARIABLE _dorv_pybind11_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _dorv_pybind11_rc ERROR_QUIET)
  if(_dorv_pybind11_rc EQUAL 0)
    find_package(pybind11 3.0 CONFIG QUIET PATHS "${_dorv_pybind11_dir}" NO_DEFAULT_PATH)
  endif()
endif()
if(NOT pybind11_FOUND)
  message(FATAL_ERROR "pybind11 3.x not found for ${Python_EXECUTABLE}: "
                      "run scripts/setup.sh, or pip install 'pybind11>=3.0.1'")
endif()

# Embree: the code is written against Embree 4; Debian 12 ships 3.13, reached through
# cpu/embree_adapter.h.
find_package(embree 4 CONFIG QUIET)
if(embree_FOUND)
  set(DORV_EMBREE_MAJOR 4)
else()
  find_package(embree 3.13 CONFIG QUIET)
  if(embree_FOUND)
    set(DORV_EMBREE_MAJOR 3)
  else()
    message(FATAL_ERROR "Embree (4, or 3.13 as a fallback) not found: "
                        "apt-get install libembree-dev (scripts/setup.sh does this)")
  endif()
endif()
message(STATUS "dorv: Embree ${embree_VERSION} (API ${DORV_EMBREE_MAJOR})")

find_package(Vulkan QUIET)
if(NOT Vulkan_FOUND)
  message(FATAL_ERROR "Vulkan loader and headers not found: apt-get install libvulkan-dev")
endif()
find_program(DORV_GLSLC glslc)
find_program(DORV_SPIRV_VAL spirv-val)
if(NOT DORV_GLSLC OR NOT DORV_SPIRV_VAL)
  message(FATAL_ERROR "glslc and spirv-val are needed to build the compute shaders: "
                      "apt-get install glslc spirv-tools")
endif()
# Every shader module is validated and reflected before a pipeline is made from it.
find_package(SPIRV-Tools QUIET CONFIG)
find_package(spirv_cross_c_shared QUIET CONFIG)
if(NOT TARGET SPIRV-Tools-static OR NOT TARGET spirv-cross-c-shared)
  message(FATAL_ERROR "SPIRV-Tools and SPIRV-Cross are needed to check shader modules: "
                      "apt-get install spirv-tools libspirv-cross-c-shared-dev")
endif()

find_package(OpenMP QUIET COMPONENTS CXX)
if(NOT OpenMP_CXX_FOUND)
  message(FATAL_ERROR "OpenMP for C++ not found: apt-get install libomp-dev, or use g++ with libgomp")
endif()

# CUDA: kernels and device programs are built as compute_75 PTX plus sm_75 code (the oldest
# target nvcc 13 accepts), with the runtime linked statically so importing needs no driver.
if(NOT CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX} AND EXISTS /usr/local/cuda/bin/nvcc)
  set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
endif()
include(CheckLanguage)
check_language(CUDA)
if(NOT CMAKE_CUDA_COMPILER)
  message(FATAL_ERROR "nvcc not found: install the CUDA toolkit and put nvcc on PATH")
endif()
set(CMAKE_CUDA_ARCHITECTURES 75-real 75-virtual)
set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)
message(STATUS "dorv: CUDA ${CUDAToolkit_VERSION}, nvcc ${CMAKE_CUDA_COMPILER}")

if(DORV_BUILD_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: apt-get install libgtest-dev")
  endif()
endif()
