#pragma once
// A notice's content, and its delivery by mail (SMTP) and by web hook (an
// HTTP POST signed with HMAC-SHA256), both through libcurl.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>

#include "inbox/notify/config.h"
#include "inbox/store.h"

namespace inbox::notify {

struct Content {
  std::string subject, text;          // the mail's; text is UTF-8 with "\n" breaks
  std::string file_name, file_bytes;  // the attachment; none when file_name is empty
  std::string json;                   // the hook's body
  std::string message_id;             // the mail's Message-ID, without <>
};

// For a stored answer, and for notify-test's notice (no attachment, "test":true).
Content NoticeFor(const Answer& answer, int64_t notice_id);
Content TestNotice();

struct Delivery {
  bool ok = false;
  bool permanent = false;  // not worth another try (a 5xx from SMTP, a 4xx from the hook)
  std::string error;       // when not ok
};

// Sends notices by the targets of `config` (which must outlive it), keeping a
// libcurl handle for each between them: a run of notices goes over one
// connection to each server (the hook's keep-alive, the SMTP server's next
// mail after the last) instead of one each. Each send gives up when `stop`
// turns true, and after a minute in any case.
class Courier {
 public:
  explicit Courier(const Config& config) : config_(config) {}
  Delivery Mail(const Content& content, const std::atomic<bool>& stop);
  Delivery Hook(const Content& content, const std::atomic<bool>& stop);

 private:
  struct Handle {
    struct Free {
      void operator()(CURL* curl) const;
    };
    std::unique_ptr<CURL, Free> curl;
    CURL* Get();  // made at the first use; none when libcurl cannot
  };
  const Config& config_;
  Handle mail_, hook_;
};

// One notice by a connection of its own (notify-test).
Delivery SendMail(const Config& config, const Content& content, const std::atomic<bool>& stop);
Delivery PostHook(const Config& config, const Content& content, const std::atomic<bool>& stop);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` keyed with `secret`:
// the X-Vexa-Signature header's value.
std::string Signature(const std::string& secret, const std::string& body);

}  // namespace inbox::notify
