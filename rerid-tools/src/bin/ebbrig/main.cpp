// Ebbrig: writes a JSON report of every chunk of one store (size, last block-data write, sealed).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app.h"

int main(int argc, char** argv) {
  ebbrig::Opt opt;
  CLI::App cli{"Ebbrig: per-chunk statistics of a rerid database", "Ebbrig"};
  cli.set_version_flag("-V,--version", "Ebbrig 0.4.0", "Print version information");
  cli.set_help_flag("-h,--help", "Print help information");
  cli.add_option("database", opt.database, "Path to the rerid database")->required()->take_first();
  cli.add_option("--log-level", opt.log_level,
                 std::string("Log level to use; the ") + ebbrig::kLogFilterEnv + " environment variable always overrides it")
      ->default_val("info")
      ->check(CLI::Validator(ebbrig::check_log_filter, "LEVEL"));
  cli.add_option("--remote-login", opt.remote_login, "Login for remote storage (optional)");
  cli.add_option("--remote-password", opt.remote_password, "Password for reomte storage (optional)");
  cli.add_option("-o,--output-file", opt.output_file, "The file to use for output")->required();
  cli.footer("Note: a password given with --remote-password is visible to other local users (process list).");
  for (auto* o : cli.get_options()) o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // The parser checks the required options before it names the arguments it does not know, so
  // "Ebbrig -x db" would only say that -o is missing: unknown arguments are collected and named first.
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
    if (!cli.remaining().empty()) throw CLI::ExtrasError(cli.remaining());
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << "Ebbrig 0.4.0\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    const std::vector<std::string> extras = cli.remaining();
    std::cerr << (extras.empty() ? std::string(e.what()) : std::string(CLI::ExtrasError(extras).what())) << "\n\n"
              << cli.help();
    return 1;
  }

  ebbrig::setup_logger(opt.log_level);
  auto opener = ebbrig::engine_store_opener();
  auto result = ebbrig::run(opt, *opener);
  if (!result.ok()) {
    std::fflush(stdout);
    std::cerr << ebbrig::error_report(result.error()) << std::flush;
    return 1;
  }
  return 0;
}
