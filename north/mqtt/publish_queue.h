#pragma once
// The messages waiting for the broker. It holds at most `capacity`
// messages; a retained message replaces one still waiting for the same
// topic (the broker would keep only the newer one anyway), so a broker that
// comes back gets each device's latest state, not a backlog of states.
// When the queue is full, the oldest state message goes first, then the
// oldest of the other retained messages (alarm lists, availability), and
// alarm changes last: they are the only messages a centre cannot rebuild
// from a later one. Every message dropped is counted by its kind.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace north {
namespace mqtt {

// The order in which messages are given up when the queue is full.
enum class MessageKind {
  State,        // a device's retained state
  Retained,     // other retained messages: alarm lists, availability, the host's counters
  AlarmChange,  // an alarm that rose or cleared (not retained)
};

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  MessageKind kind = MessageKind::State;
};

struct QueueCounts {
  std::size_t queued = 0;           // waiting now
  std::size_t capacity = 0;
  std::uint64_t dropped_state = 0;  // given up for room
  std::uint64_t dropped_retained = 0;
  std::uint64_t dropped_alarm = 0;
  std::uint64_t replaced = 0;       // retained messages replaced by a newer one for their topic
  std::uint64_t dropped() const { return dropped_state + dropped_retained + dropped_alarm; }
};

class PublishQueue {
 public:
  explicit PublishQueue(std::size_t capacity);

  // Adds m at the back, replacing a waiting retained message of the same
  // topic, or making room by the rules above (which may drop m itself).
  void push(Message m);
  // Puts a message that could not be handed on back at the front; it is
  // dropped (and counted) only when a newer retained message for its topic
  // is already waiting, or when there is no room.
  void push_front(Message m);
  // The oldest waiting message; false when there is none.
  bool pop(Message& out);
  std::size_t size() const { return q_.size(); }
  bool empty() const { return q_.empty(); }
  QueueCounts counts() const;

 private:
  // Drops the oldest waiting message of the lowest kind present, unless
  // that kind is above `incoming`'s: then false, and the newcomer is the
  // one given up.
  bool make_room(MessageKind incoming);
  void count_drop(MessageKind k);

  std::deque<Message> q_;
  std::size_t capacity_;
  QueueCounts counts_;
};

}  // namespace mqtt
}  // namespace north
