// The mdx mode's CoreML path on the full-size configuration: one request's time against the sum
// of its transforms' and predictions' times measured one at a time in the same run.
#pragma once

namespace bench {

// Prints the figures; throws std::exception on any failure.
void mdxCoreMLPath();

}  // namespace bench
