/*
 * Fills SyslogOptions from the syslog.* settings and hands them to makeSyslogHook; a certificate
 * file that fails to load returns its error before that call.
 */
#include "setup/syslog_setup.hpp"

#include <string>

#include "config/store.hpp"
#include "outputs/syslog_output.hpp"
#include "outputs/syslog_priority.hpp"
#include "util/append_int.hpp"
#include "util/process_info.hpp"

namespace kestrune {

Result<HookPtr> setupSyslog(const Store& store) {
  SyslogOptions options;
  options.target.address = store.getString("syslog.server") + ":";
  // The server is used as written, so an IPv6 address must already have its brackets.
  appendInt(options.target.address, store.getInt("syslog.port"));
  options.target.network = store.getString("syslog.proto");
  options.priority = toPriority(store.getString("syslog.facility"));
  // With no certificate set, target.tls stays as SyslogOptions initialises it.
  if (const std::string cert = store.getString("syslog.cert"); !cert.empty()) {
    auto trust = TlsTrust::fromPemFile(cert);
    if (!trust) return std::unexpected(trust.error());
    options.target.tls = std::make_shared<const TlsTrust>(std::move(*trust));
  }
  options.tag = programName();
  return makeSyslogHook(std::move(options));
}

}  // namespace kestrune
