// Figures of the HTDemucs benchmark kept in files of their own.
#pragma once

#include <functional>

#include "mx/array.h"

// Times the default network with 8- and 4-bit quantised linear layers on `mix` and prints each
// against the float model's time on the same segment, one `floatPass` (its seconds) before each
// quantised pass.
void quantizedFigure(const mx::array& mix, const std::function<double()>& floatPass);
