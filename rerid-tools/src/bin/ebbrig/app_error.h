// AppError, Ebbrig's error: a store failure or an I/O failure of the report file, with its
// cause. Move-only value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "primitives/engine_errors.h"
#include "primitives/io_error.h"
#include "primitives/store_error.h"

#define EBBRIG_APP_ERRORS(X)                                                                                     \
  X(GeneralReridError, general_rerid_error, "app: {operation}: error with rerid DB: {reason}", field::operation, \
    field::reason, field::source_of<rerid::db::ReridError>)                                                      \
  X(GeneralIoError, general_io_error, "app: {operation}: IO error: {reason}{path_suffix}", field::operation,     \
    field::reason, field::path, field::source_of<rerid::util::IoError>)

namespace ebbrig {

class AppError final : public rerid::util::StoreError {
  RERID_STORE_ERROR_KINDS(AppError, EBBRIG_APP_ERRORS)

  // "AppError :: GeneralReridError" / "AppError :: GeneralIoError".
  std::string short_name() const { return variant_name(); }
};

// "Error: " + the rendered chain + "\n\n"; a backtrace only for store errors.
std::string error_report(const AppError& error);

}  // namespace ebbrig
