/*
 * Builds the notice for an answer, or a test one, and sends it through libcurl as a mail or as a
 * signed POST. NoticeFor and TestNotice fill one Content that serves both ways. Courier's Mail and
 * Hook each take their own lasting handle, have Prepare clear it and set what both share, add
 * their own settings and run the transfer. The Delivery they return says whether it worked,
 * whether a failure is final, and why.
 */
#include "inbox/notify/deliver.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "inbox/digest.h"
#include "inbox/notify/outbox.h"
#include "inbox/report_text.h"

namespace inbox::notify {
namespace {

// UTF-8 text as a JSON string: quotes, backslashes and control codes escaped,
// the rest as it is (JSON is UTF-8).
std::string JsonText(const std::string& text) {
  // Works byte by byte, which leaves UTF-8 whole, as the bytes of its longer sequences are all
  // 0x80 or more and match neither case below.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A header's text: as it is when plain ASCII, else an RFC 2047 encoded word.
std::string HeaderText(const std::string& text) {
  bool plain = true;
  for (const char c : text) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c < 0x7F;
  if (plain) return text;
  // Base64 makes four characters of every three bytes begun, and EVP_EncodeBlock adds a zero byte:
  // 4 bytes of text need 4 * 2 + 1 = 9. The length it returns leaves out that zero, so the resize
  // drops it.
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  encoded.resize(static_cast<size_t>(length));
  return "=?UTF-8?B?" + encoded + "?=";
}

// Mail's lines end in CR LF.
std::string CrLf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What stands for the sender in the subject, the text and the JSON alike, so it is never empty for
// a blank report or a missing handle.
std::string Handle(const Answer& answer) {
  if (answer.blank) return "(empty report)";
  return answer.handle.empty() ? "(no handle)" : TextFromCp437(answer.handle);
}

struct CurlFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
template <typename T>
using Owned = std::unique_ptr<T, CurlFree>;

// Claims every byte as taken; a smaller number would make libcurl fail the transfer. Without this
// function libcurl would write the reply to stdout.
size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}
// Anything but 0 makes libcurl abort the transfer, so setting `stop` ends a send that is under
// way.
int Progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// Settings both transfers share: bounded in time, stopped on request. The
// handle's connection (and its TLS session) is kept from its last transfer.
void Prepare(CURL* curl, const std::string& url, const char* protocols,
             const std::atomic<bool>& stop, char* error) {
  // The options left from the last send point to lists and buffers that were freed when it
  // returned, so they must go before anything else is set.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Keeps libcurl from using signals for its timeouts, which does not go with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps this pointer, so the caller's buffer has to last until the transfer is over.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // The progress function is called only with this at 0; without it `stop` would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
}

// What a failed transfer says: libcurl's own words, and the server's last
// reply code.
Delivery Failure(CURLcode rc, const char* error, long code, bool permanent) {
  // The buffer stays empty when libcurl has nothing to add to the code; then the code's general
  // text is used.
  std::string message = *error ? error : curl_easy_strerror(rc);
  if (code > 0) message += " (the server answered " + std::to_string(code) + ")";
  return {false, permanent, message};
}

}  // namespace

// The text shows the report converted for reading, while the attachment carries the answer's own
// bytes.
Content NoticeFor(const Answer& answer, int64_t notice_id) {
  const std::string handle = Handle(answer);
  const std::string received = UtcTime(answer.received_at, "%FT%TZ");
  const std::string id = std::to_string(answer.id);
  Content c;
  c.subject = "New " + answer.form + " answer from " + handle + " (#" + id + ")";
  c.text = "A new answer came in: the " + answer.form + " form (" + answer.file_name + ", " +
           std::to_string(answer.size) + " bytes), from " + handle + ", at " +
           UtcTime(answer.received_at, "%F %T UTC") + ".\nIt is answer " + id +
           " on the sysop's pages (/inbox/answers/" + id + ") and in vexa-inbox list.\n\n" +
           TextFromCp437(answer.body);
  c.file_name = answer.file_name;
  c.file_bytes = answer.body;
  // The id and the size go in as bare numbers; the texts pass through JsonText, as a quote in a
  // handle or a file name would otherwise break the JSON.
  c.json = "{\"id\":" + id + ",\"file\":" + JsonText(answer.file_name) +
           ",\"form\":" + JsonText(answer.form) + ",\"handle\":" + JsonText(handle) +
           ",\"received_at\":" + JsonText(received) + ",\"size\":" + std::to_string(answer.size) +
           ",\"digest\":" + JsonText(answer.digest) + ",\"text\":" + JsonText(c.subject) +
           ",\"test\":false}";
  // Made from the two ids alone, so a notice built again for another try has the same Message-ID,
  // by which a mail program can tell a second copy.
  c.message_id = "answer-" + id + "." + std::to_string(notice_id) + "@vexa-inbox";
  return c;
}

// Has the id 0 and "test":true to tell it from a real notice. The file name stays empty, which
// makes Mail leave out the attachment.
Content TestNotice() {
  Content c;
  c.subject = "A test notice from vexa-inbox";
  c.text = "This is vexa-inbox notify-test: notices of new answers will come here.\n";
  const int64_t now = std::time(nullptr);
  c.json = "{\"id\":0,\"file\":\"\",\"form\":\"\",\"handle\":\"\",\"received_at\":" +
           JsonText(UtcTime(now, "%FT%TZ")) + ",\"size\":0,\"text\":" + JsonText(c.subject) +
           ",\"test\":true}";
  // The time and the process id keep the tests of separate runs apart.
  c.message_id = "test-" + std::to_string(now) + "." + std::to_string(getpid()) + "@vexa-inbox";
  return c;
}

// HMAC-SHA256 over the body, written as "sha256=" and 64 hex digits. A receiver has to compute it
// over the bytes as they arrive, since JSON written out anew may differ.
std::string Signature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
  return "sha256=" + Hex({reinterpret_cast<const char*>(mac), length});
}

void Courier::Handle::Free::operator()(CURL* curl) const {
  curl_easy_cleanup(curl);
}

CURL* Courier::Handle::Get() {
  // Made on first use and kept for later sends. When libcurl gives none the pointer stays null, so
  // the next call tries again.
  if (!curl) curl.reset(curl_easy_init());
  return curl.get();
}

Delivery Courier::Mail(const Content& content, const std::atomic<bool>& stop) {
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = mail_.Get();
  if (!c) return {false, false, "libcurl could not start"};
  Prepare(c, config_.smtp_url, "smtp,smtps", stop, error);
  const Config& config = config_;
  // STARTTLS whenever the server offers it; smtps:// is TLS from the start.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  if (!config.smtp_user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, config.smtp_user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, config.smtp_password.c_str());
  }
  const std::string from = "<" + config.mail_from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  Owned<curl_slist> recipients;
  std::string to;
  for (const std::string& address : config.mail_to) {
    // Appending returns the head of the list, which is new for the first item, so the pointer is
    // released for the call and taken back after it.
    recipients.reset(curl_slist_append(recipients.release(), ("<" + address + ">").c_str()));
    to += (to.empty() ? "" : ", ") + address;
  }
  // libcurl does not copy this list, nor the headers or the MIME parts below; as locals of this
  // function they last until the transfer is done.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());

  Owned<curl_slist> headers;
  for (const std::string& line :
       {"From: vexa-inbox <" + config.mail_from + ">", "To: " + to,
        "Subject: " + HeaderText(content.subject),
        "Date: " + UtcTime(std::time(nullptr), "%a, %d %b %Y %H:%M:%S +0000"),
        "Message-ID: <" + content.message_id + ">"})
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  Owned<curl_mime> mime(curl_mime_init(c));
  curl_mimepart* text = curl_mime_addpart(mime.get());
  const std::string body = CrLf(content.text);
  curl_mime_data(text, body.data(), body.size());
  curl_mime_type(text, "text/plain; charset=utf-8");
  curl_mime_encoder(text, "quoted-printable");
  if (!content.file_name.empty()) {
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_data(file, content.file_bytes.data(), content.file_bytes.size());
    curl_mime_filename(file, content.file_name.c_str());
    curl_mime_type(file, "application/octet-stream");
    curl_mime_encoder(file, "base64");
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_OK) return {true, false, ""};
  // In SMTP a 5xx reply is final and a 4xx is temporary: 550 gives up, 451 may be tried again.
  // With no reply the code is 0, so a failed connection may be tried again too.
  return Failure(rc, error, code, code >= 500 && code < 600);
}

Delivery Courier::Hook(const Content& content, const std::atomic<bool>& stop) {
  char error[CURL_ERROR_SIZE] = "";
  CURL* c = hook_.Get();
  if (!c) return {false, false, "libcurl could not start"};
  Prepare(c, config_.hook_url, "http,https", stop, error);
  const Config& config = config_;
  Owned<curl_slist> headers;
  for (const std::string& line :
       {std::string("Content-Type: application/json"),
        "X-Vexa-Signature: " + Signature(config.hook_secret, content.json)})
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vexa-inbox");
  // Setting the fields makes the request a POST. libcurl keeps only the pointer, and `content`
  // outlives the call.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, content.json.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.json.size()));
  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // No full answer came, so the failure is never final, and the code is given as 0 to leave it out
  // of the message.
  if (rc != CURLE_OK) return Failure(rc, error, 0, false);
  // libcurl calls a transfer good whatever the HTTP status, so the status is judged here.
  // Redirects are not followed: a 302 ends up below as a failure to be tried again.
  if (code >= 200 && code < 300) return {true, false, ""};
  // A 4xx says the request itself is wrong (but 408 and 429 ask for later).
  const bool permanent = code >= 400 && code < 500 && code != 408 && code != 429;
  return {false, permanent, "HTTP " + std::to_string(code)};
}

// The Courier lasts for this one send, so no connection is kept for another.
Delivery SendMail(const Config& config, const Content& content, const std::atomic<bool>& stop) {
  return Courier(config).Mail(content, stop);
}

Delivery PostHook(const Config& config, const Content& content, const std::atomic<bool>& stop) {
  return Courier(config).Hook(content, stop);
}

}  // namespace inbox::notify
