// The seams node re-encoding hands embedded content to: functions to compile, resource payloads, value
// record trees. A link builder takes them from the link driver; none means the link's own.
#pragma once

namespace talvex {

class FunctionCompilerSeam;
class PayloadFactory;
class ValueRecordSeam;

struct ContentSeams {
  FunctionCompilerSeam* functions = nullptr;
  PayloadFactory* payloads = nullptr;
  ValueRecordSeam* values = nullptr;
};

}  // namespace talvex
