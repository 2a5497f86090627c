// Figures of the hybrid network's blocks; each prints its lines and returns its headline ratio.
#pragma once

double dconvFigure(double productFlops);
double transformerFigure(double productFlops);
