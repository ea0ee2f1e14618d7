#pragma once
// Simulator.simulate_microwave and Simulator.simulate_active_microwave, defined on the bound
// Simulator class by register_simulator after simulate_lidar.
#include <memory>

#include <pybind11/pybind11.h>

#include "optix/simulator.h"

namespace dorv::module {

void def_simulate_microwave(pybind11::class_<Simulator, std::unique_ptr<Simulator>>& cls);

} // namespace dorv::module
