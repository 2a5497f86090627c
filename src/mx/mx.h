// The array layer in one include.
#pragma once

#include "mx/array.h"
#include "mx/dtype.h"
#include "mx/fast.h"
#include "mx/fft.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"
