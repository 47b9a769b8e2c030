/*
 * Attaches typed records to ordinary errors as details and finds them again by walking the cause
 * chain from the outside in. classifyErr looks for a record before making one, so an error handed
 * up through several layers is not classified twice.
 */
#include "imageupdate/RegistryErrors.h"

#include <fmt/format.h>

namespace brasklet::imageupdate {

Error ClassifiedError::Make(const ErrorClass& cls, const Error& cause) {
  return Error::WrapText(fmt::format("{}: {}", cls.str(), cause.Text()), cause)
      .WithDetail(ClassifiedError{cls, cause});
}

std::optional<Error> findClassified(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (std::any_cast<ClassifiedError>(&e->Detail()) != nullptr) return e;
  }
  return std::nullopt;
}

Error classifyErr(const ErrorClass& cls, const Error& err) {
  if (auto existing = findClassified(err)) return *existing;
  return ClassifiedError::Make(cls, err);
}

std::optional<Error> classifyErr(const ErrorClass& cls, const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return classifyErr(cls, *err);
}

Error bearerChallenge::Make(std::string header) {
  // Built before the header is moved into the record; afterwards the string could not be relied
  // on.
  std::string text = "registry requires bearer token: " + header;
  return Error(std::move(text)).WithDetail(bearerChallenge{std::move(header)});
}

}  // namespace brasklet::imageupdate
