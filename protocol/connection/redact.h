// Hiding identity secrets in texts bound for the log. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

// The text with every occurrence of `secret` replaced by "redacted"; unchanged for an empty secret.
std::string RedactSecret(std::string text, std::string_view secret);
