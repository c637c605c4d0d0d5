/*
 * Turns a text id into a box request and passes it to the single installed sink. Run looks the
 * text up, PrepareMessage applies the last-chance variant and picks the width, and the sink's
 * answer is kept in g_answer for Answer to read. The helper's calls always return 0, so callers
 * read the answer afterwards.
 */
#include "manager/model/message_box.h"

#include <atomic>
#include <utility>

#include "manager/model/language_table.h"
#include "manager/model/text_ids.h"
#include "platform/text.h"

namespace r7k::manager {

int g_messageVariant = 0;

namespace {
MessageSink* g_sink = nullptr;
int g_answer = 0;

int Run(MessageKind kind, int id, std::string_view fallback, std::string detail = {}) {
  MessageRequest request = PrepareMessage(kind, id, Text(id, fallback));
  request.detail = std::move(detail);
  // With no sink installed the answer is 0, the same as after Cancel or No.
  g_answer = g_sink ? g_sink->Show(request) : 0;
  return 0;
}
}  // namespace

std::string_view MessageCaption(MessageKind kind) {
  switch (kind) {
    case MessageKind::Information: return "Brisca R7K - Information";
    case MessageKind::Warning: return "Brisca R7K - Warning";
    case MessageKind::Error: return "Brisca R7K - Error";
    case MessageKind::Choose: return "Brisca R7K - Choose";
  }
  // Reached only for a value outside the four kinds.
  return "Brisca R7K";
}

int MessageBoxWidth(size_t length) {
  if (length >= 70) return 510;
  if (length >= 50) return 400;
  if (length >= 31) return 330;
  return 320;
}

MessageRequest PrepareMessage(MessageKind kind, int id, std::string text) {
  MessageRequest request;
  request.kind = kind;
  request.id = id;
  // Only variant 1 replaces the text. It is reset here so that just the next box is affected, and
  // the caller's text is dropped.
  if (g_messageVariant == 1) {
    g_messageVariant = 0;
    request.text = Text(text::kLastChance, DefaultText(text::kLastChance));
    request.width = kLastChanceWidth;
    return request;
  }
  // The width counts UTF-16 units, not UTF-8 bytes: a 45-unit text gets 330.
  request.width = MessageBoxWidth(platform::Utf16(text).size());
  request.text = std::move(text);
  return request;
}

MessageSink* SetMessageSink(MessageSink* sink) {
  MessageSink* previous = g_sink;
  g_sink = sink;
  return previous;
}

MessageSink* CurrentMessageSink() { return g_sink; }

int CMessageBoxHelper::ShowError(int id, std::string_view fallback) { return Run(MessageKind::Error, id, fallback); }
int CMessageBoxHelper::ShowError(int id, std::string_view fallback, std::string detail) {
  return Run(MessageKind::Error, id, fallback, std::move(detail));
}
int CMessageBoxHelper::ShowInfo(int id, std::string_view fallback) {
  return Run(MessageKind::Information, id, fallback);
}
int CMessageBoxHelper::Ask(int id, std::string_view fallback) { return Run(MessageKind::Choose, id, fallback); }
int CMessageBoxHelper::Answer() { return g_answer; }

}  // namespace r7k::manager
