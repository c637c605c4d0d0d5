#pragma once
// The manager's message boxes without their widgets: the kinds, captions and widths, and the one sink
// every message goes through. The window installs a sink that shows a modal box; tests install one
// that records what was asked and answers.
#include <cstddef>
#include <string>
#include <string_view>

namespace r7k::manager {

enum class MessageKind { Information = 0, Warning = 1, Error = 2, Choose = 3 };

// "Brisca R7K - Information", "- Warning", "- Error", "- Choose".
std::string_view MessageCaption(MessageKind kind);

// The box's width for a text of `length` characters: 510 from 100 up and from 70 to 99, 400 from 50,
// 330 from 31, 320 up to 30. The last-chance variant is 500 wide (kLastChanceWidth).
int MessageBoxWidth(size_t length);
inline constexpr int kLastChanceWidth = 500;

// What a box shows once the variant has been applied.
struct MessageRequest {
  MessageKind kind = MessageKind::Information;
  int id = 0;        // text id the caller passed
  std::string text;  // the text shown
  int width = 0;     // the box's width
  std::string detail;  // shown under the text (what exactly failed); empty: nothing
};

// Set by the user-PIN pages before their last-chance message: the next box shows the last-chance text instead
// of the caller's text, and the variant goes back to 0.
extern int g_messageVariant;

// Prepares what a box of `kind` shows for a text (variant applied and reset).
MessageRequest PrepareMessage(MessageKind kind, int id, std::string text);

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Shows the box modally; the answer: 1 after OK or Yes, 0 after Cancel or No.
  virtual int Show(const MessageRequest& request) = 0;
};

// The sink in force; null shows nothing (answer 0). Returns the previous one.
MessageSink* SetMessageSink(MessageSink* sink);
MessageSink* CurrentMessageSink();

class CMessageBoxHelper {
 public:
  // Each looks the text up, runs the box of its kind and returns 0.
  static int ShowError(int id, std::string_view fallback);
  // The same with `detail` under the text.
  static int ShowError(int id, std::string_view fallback, std::string detail);
  static int ShowInfo(int id, std::string_view fallback);
  static int Ask(int id, std::string_view fallback);
  // The answer of the last box: 1 OK/Yes, 0 Cancel/No.
  static int Answer();
};

}  // namespace r7k::manager
