/*
 * Joins server and port into one address and returns GelfOutput's result unchanged, error
 * included.
 */
#include "setup/graylog_setup.hpp"

#include "config/store.hpp"
#include "outputs/gelf_output.hpp"
#include "util/append_int.hpp"

namespace kestrune {

Result<HookPtr> setupGraylog(const Store& store) {
  GelfOptions options;
  options.address = store.getString("graylog.server");
  options.address.push_back(':');
  // Host "logs" with port 12201 gives "logs:12201"; nothing adds brackets round an IPv6 address.
  appendInt(options.address, store.getInt("graylog.port"));
  options.extra.set("vendor", std::string("Quillon"));
  return GelfOutput::create(std::move(options));
}

}  // namespace kestrune
