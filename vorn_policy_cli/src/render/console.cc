#include "render/console.h"

#include <cstdio>
#include <iostream>

namespace vorn_cli {

// Stand-in until the rendering module lands: the error line, then the data.
void render_progress(const ProgressEnvelope&) {}

void render_final(const FinalEnvelope& final, bool raw, Console*, const std::vector<ProgressEnvelope>*,
                  PagerMode) {
  if (raw) {
    std::cout << final.raw.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n'
              << std::flush;
    return;
  }
  std::ostream& out = final.ok ? std::cout : std::cerr;
  if (!final.ok) out << "ERROR " << final.code << ": " << final.message << '\n';
  if (!final.data.empty()) {
    out << final.data.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  }
  out << std::flush;
}

}  // namespace vorn_cli
