// The toolkit core's single-wavelength arithmetic is the engine's (engine/scalar_arithmetic.hpp);
// its outputs keep the polarisations in one order.
#pragma once

#include <cstddef>

#include "engine/scalar_arithmetic.hpp"

namespace filmox::tools {

// The two polarisations, in the order every output of the core keeps: s, then p.
inline constexpr std::size_t POLARISATIONS = 2;

}  // namespace filmox::tools
