// AppError, Ebbrig's error: a store failure or an I/O failure of the report file, with its
// cause. Move-only value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "primitives/engine_errors.h"
#include "primitives/io_error.h"
#include "primitives/store_error.h"

namespace ebbrig {

class AppError final : public rerid::util::StoreError {
 public:
  enum class Kind : uint8_t { GeneralReridError, GeneralIoError };
  static const rerid::util::ErrorEnumInfo kInfo;

  static AppError general_rerid_error(std::string operation, std::string reason, rerid::db::ReridError source);
  static AppError general_io_error(std::string operation, std::string reason,
                                   std::optional<std::filesystem::path> path, rerid::util::IoError source);

  Kind kind() const { return static_cast<Kind>(variant_); }
  std::string display() const override;
  // "AppError :: GeneralReridError" / "AppError :: GeneralIoError".
  std::string short_name() const;

 private:
  AppError(Kind k, rerid::util::ErrorFields f) : StoreError(kInfo, static_cast<uint8_t>(k), std::move(f)) {}
};

// "Error: " + the rendered chain + "\n\n"; a backtrace only for store errors.
std::string error_report(const AppError& error);

}  // namespace ebbrig
