// What the C++ benchmarks beside the curl tool share: CPU time, the machine's load, a median, and
// the trust bundle both sides verify the stand-in server with.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavo::bench {

// CPU time (user + system) of `who`: RUSAGE_SELF, RUSAGE_THREAD or the waited-for children.
inline double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The system's roots with the development CA (`dev_ca_pem_path`) after them, written to `file`.
inline std::string write_trust_bundle(const std::filesystem::path& file, const char* dev_ca_pem_path) {
  std::ostringstream bundle;
  for (const char* system : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream in(system, std::ios::binary);
    if (in) {
      bundle << in.rdbuf();
      break;
    }
  }
  std::ifstream dev(dev_ca_pem_path, std::ios::binary);
  bundle << "\n" << dev.rdbuf();
  std::ofstream(file, std::ios::binary) << bundle.str();
  return file.string();
}

}  // namespace tavo::bench
