// Figures of the hybrid networks' blocks: each times one block at its default size, prints its
// useful FLOP rate as a fraction of productFlops (a plain matrix product's rate measured in the
// same run) and returns that fraction.
#pragma once

double dconvFigure(double productFlops);
double transformerFigure(double productFlops);
