/*
 * Keeps exceptions thrown by HTTP handlers from escaping unlogged. The request guard logs through
 * the request's context and throws a marker in place of the exception; the outer guard turns
 * whatever reaches it into a 500 answer or an aborted one. Both use panicError, which gives an
 * empty error for the marker, so a panic is logged once.
 */
#include "lib/observability/logging/panic.h"

#include <cxxabi.h>

#include <span>
#include <string>
#include <utility>

#include "lib/format/format.h"
#include "lib/format/type_name.h"
#include "lib/observability/logging/callstack.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"

namespace lib::observability::logging {

namespace {

template <class T>
lib::Error unknownPanic(const T& value) {
  return errors::New(format::Sprintf("unknown panic '%v' of type %T", value, value));
}

// The demangled name of the exception being handled.
std::string currentExceptionTypeName() {
  // Null for a foreign exception, one not thrown by C++ code.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  return format::DemangledTypeName(*type);
}

}  // namespace

// An empty result means there is nothing to log. Rethrowing lets the catch clauses select by type,
// and the first match in order wins.
lib::Error panicError(std::exception_ptr panic) {
  if (!panic) return {};
  try {
    std::rethrow_exception(panic);
  } catch (const RequestPanic&) {
    return {};
  } catch (const lib::Error& err) {
    // An empty Error returned as it is would look like nothing to log, so it gets a text.
    if (err) return err;
    return errors::New("unknown panic '<nil>' of type error");
  } catch (const errors::Failure& failure) {
    return errors::New(failure.Message());
  } catch (const std::exception& e) {
    return errors::New(e.what());
  } catch (const std::string& text) {
    return errors::New(text);
  } catch (std::string_view text) {
    return errors::New(std::string(text));
  } catch (const char* text) {
    return errors::New(text != nullptr ? text : "");
  } catch (bool v) {
    // Arithmetic types are matched without promotion: a thrown short skips the int clause and ends
    // in the last one, which names the type but not the value.
    return unknownPanic(v);
  } catch (char v) {
    return unknownPanic(v);
  } catch (int v) {
    return unknownPanic(v);
  } catch (long v) {
    return unknownPanic(v);
  } catch (long long v) {
    return unknownPanic(v);
  } catch (unsigned v) {
    return unknownPanic(v);
  } catch (unsigned long v) {
    return unknownPanic(v);
  } catch (unsigned long long v) {
    return unknownPanic(v);
  } catch (float v) {
    return unknownPanic(v);
  } catch (double v) {
    return unknownPanic(v);
  } catch (...) {
    return errors::New("unknown panic '?' of type " + currentExceptionTypeName());
  }
}

lib::http::HandlerFunc NewPanicHandler(lib::http::HandlerFunc next) {
  return [next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    try {
      next(w, r);
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must keep unwinding
    } catch (...) {
      const Logger logger = globalLogger();
      // False for the marker, yet the request is still answered below.
      if (lib::Error err = panicError(std::current_exception())) {
        const std::string stack = Callstack();
        logger.Error(err, "Handled panic", "callstack", std::as_bytes(std::span(stack)));
      }
      if (w.Started()) {
        // Bytes of the answer already went out; a 500 body would corrupt it.
        w.Abort();
        return;
      }
      w.Header().Add("Content-Type", "application/json");
      w.WriteHeader(500);
      if (lib::Error err = w.Write(kPanicResponseBody)) logger.Error(err, "Unable to write http response");
    }
  };
}

lib::http::HandlerFunc NewPanicRequestHandler(lib::http::HandlerFunc next) {
  return [next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    try {
      next(w, r);
    } catch (abi::__forced_unwind&) {
      // Under glibc, cancellation unwinds the stack this way, and throwing the marker instead
      // would abort the process.
      throw;
    } catch (...) {
      // A marker from a nested guard was logged already.
      if (lib::Error err = panicError(std::current_exception())) {
        From(r.context).Error(err, "Handled panic", "callstack", Callstack());
      }
      // Thrown even when nothing was logged here, so that the enclosing guard still finishes the
      // response.
      throw requestPanicKey;
    }
  };
}

}  // namespace lib::observability::logging
