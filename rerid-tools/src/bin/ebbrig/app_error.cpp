#include "app_error.h"

#include "primitives/debug_text.h"
#include "util/error_chain.h"

namespace ebbrig {
namespace {
using F = rerid::util::ErrorField;
constexpr rerid::util::ErrorVariantInfo kVariants[] = {
    {"GeneralReridError", {F::operation, F::reason, F::source}},
    {"GeneralIoError", {F::operation, F::reason, F::path, F::source}},
};
}  // namespace

const rerid::util::ErrorEnumInfo AppError::kInfo = {"AppError", kVariants, std::size(kVariants)};

AppError AppError::general_rerid_error(std::string operation, std::string reason, rerid::db::ReridError source) {
  return {Kind::GeneralReridError, rerid::util::make_fields(std::move(operation), std::move(reason), std::nullopt,
                                                            rerid::util::Cause::nested(std::move(source)))};
}

AppError AppError::general_io_error(std::string operation, std::string reason,
                                    std::optional<std::filesystem::path> path, rerid::util::IoError source) {
  return {Kind::GeneralIoError, rerid::util::make_fields(std::move(operation), std::move(reason), std::move(path),
                                                         rerid::util::Cause::io(std::move(source)))};
}

std::string AppError::display() const {
  if (kind() == Kind::GeneralReridError) return "app: " + f_.operation + ": error with rerid DB: " + f_.reason;
  std::string s = "app: " + f_.operation + ": IO error: " + f_.reason;
  if (f_.path) s += " (path=" + rerid::util::display_path(*f_.path) + ")";
  return s;
}

std::string AppError::short_name() const {
  return kind() == Kind::GeneralReridError ? "AppError :: GeneralReridError" : "AppError :: GeneralIoError";
}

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
