#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::sim {

enum class Op { Any, Login, Refresh, Events };

std::optional<Op> opNamed(std::string_view name);

// A misbehaviour switched on for the next `remaining` requests of an operation.
struct Fault {
  std::string name;
  int remaining = 1;
  Op op = Op::Any;
  int status = 503;  // of the "error" fault
};

// The switched-on faults, first switched first used. Not locked: the server holds its lock.
class Faults {
 public:
  static bool known(std::string_view name);

  void add(Fault fault);
  // The fault that applies to the next request of op, if any, with its count used up by one.
  std::optional<Fault> take(Op op);

 private:
  std::vector<Fault> active_;
};

}  // namespace kestrune::sim
