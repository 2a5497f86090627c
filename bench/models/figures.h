// The network benchmarks' figures: each runs its network's default configuration with generated
// weights on one segment of its default length, prints its figures and returns its useful FLOP
// rate as a ratio of productFlops (a plain matrix product's rate measured in the same run).
#pragma once

double demucsFigure(double productFlops);
double hdemucsFigure(double productFlops);
