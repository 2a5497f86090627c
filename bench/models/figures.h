#pragma once

double demucsFigure(double productFlops);
double hdemucsFigure(double productFlops);
