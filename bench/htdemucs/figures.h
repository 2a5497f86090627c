// Figures of the HTDemucs benchmark kept in files of their own.
#pragma once

#include "mx/array.h"

// Times the default network with 8- and 4-bit quantised linear layers on `mix` and prints each
// against `floatSeconds`, the float model's time on the same segment.
void quantizedFigure(const mx::array& mix, double floatSeconds);
