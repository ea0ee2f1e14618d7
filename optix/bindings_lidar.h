#pragma once
// Simulator.simulate_lidar, defined on the bound Simulator class by register_simulator.
#include <memory>

#include <pybind11/pybind11.h>

#include "optix/simulator.h"

namespace dorv::module {

void def_simulate_lidar(pybind11::class_<Simulator, std::unique_ptr<Simulator>>& cls);

} // namespace dorv::module
