/*
 * Turns an AppError into the text main prints, falling back to the error's own message if
 * rendering its causes throws.
 */
#include "app_error.h"

#include "util/error_chain.h"

namespace ebbrig {

std::string error_report(const AppError& error) {
  std::string text;
  try {
    text = rerid::util::render_error_chain(error, error.kind() == AppError::Kind::GeneralReridError);
  } catch (...) {
    text = error.display();
  }
  return "Error: " + text + "\n\n";
}

}  // namespace ebbrig
