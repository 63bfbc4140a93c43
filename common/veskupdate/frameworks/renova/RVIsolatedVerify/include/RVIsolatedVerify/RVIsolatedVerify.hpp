#pragma once
// The verify service's object: asks the assessment tool whether a package may be installed
// and who signed it.
//
// The tool (ostrel-assess) runs by absolute path with an exact environment, the package
// open as its descriptor 3, a deadline and a cap on its output. Its answer is a JSON object
// whose "assessment:verdict" is a JSON boolean and whose "assessment:originator" names the
// signer. Every failure is an error of the reply; nothing is logged.
#include <QString>
#include <QUrl>
#include <chrono>

#include "Renova/RVIsolatedProtocols.hpp"

// The domain of the assessment's status codes.
inline constexpr const char* kRVOSStatusErrorDomain = "osstatus";

class RVIsolatedVerify final : public RVIsolatedVerifyProtocol {
 public:
  static constexpr std::chrono::milliseconds kAssessmentTimeout{60'000};
  static constexpr std::size_t kMaximumAssessmentOutput = 64 * 1024;

  // The assessment tool of the tree this program belongs to: a service at
  // <tree>/lib/ostrel/services/<name>/ uses <tree>/lib/ostrel/ostrel-assess.
  static QString DefaultAssessTool();

  explicit RVIsolatedVerify(QString assessTool = DefaultAssessTool(),
                            std::chrono::milliseconds timeout = kAssessmentTimeout);

  // Replies (originator, no error) or (null, error), once, before returning.
  void verifyPackageAtURL(const QUrl& url, Reply withReply) override;

 private:
  QString assessTool_;
  std::chrono::milliseconds timeout_;
};
