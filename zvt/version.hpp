#pragma once

#include <string>

namespace zvt::cli {

// The release label fixed at build time; empty for an unlabelled build.
std::string ReleaseLabel();
// The label, else one made from the build's git stamp ("abc1234+ 2026-12-19"), else "dev".
std::string Version();
// Version from its parts; exposed for tests.
std::string VersionFrom(const std::string& label, const std::string& revision, const std::string& modified,
                        const std::string& time);

}  // namespace zvt::cli
