/*
 * Rethrows the held error, which must not be null, so that catch clauses can sort it by type.
 */
#include "worker/mdx/error_text.h"

namespace vora {

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "lỗi không rõ";
  }
}

}  // namespace vora
