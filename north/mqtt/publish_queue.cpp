/*
 * Holds waiting messages in order up to a fixed capacity and decides which is lost when it is
 * full. Both ways in first settle retained messages on the same topic, then call make_room(),
 * which drops by kind. Nothing here locks, so the owner has to serialise the calls.
 */
#include "north/mqtt/publish_queue.h"

#include <algorithm>

namespace north {
namespace mqtt {

// A capacity of 0 becomes 1, so there is room for a message.
PublishQueue::PublishQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  counts_.capacity = capacity_;
}

void PublishQueue::count_drop(MessageKind k) {
  switch (k) {
    case MessageKind::State: ++counts_.dropped_state; break;
    case MessageKind::Retained: ++counts_.dropped_retained; break;
    case MessageKind::AlarmChange: ++counts_.dropped_alarm; break;
  }
}

// Drops the oldest message of the lowest kind waiting, up to the newcomer's own. A Retained
// newcomer facing only alarm changes gets false and is itself dropped.
bool PublishQueue::make_room(MessageKind incoming) {
  for (MessageKind k : {MessageKind::State, MessageKind::Retained, MessageKind::AlarmChange}) {
    const auto it = std::find_if(q_.begin(), q_.end(), [k](const Message& m) { return m.kind == k; });
    if (it != q_.end()) {
      count_drop(k);
      q_.erase(it);
      return true;
    }
    // Nothing waiting is of a lower kind than the newcomer: it goes.
    if (k == incoming) return false;
  }
  return false;
}

void PublishQueue::push(Message m) {
  if (m.retain) {
    const auto it = std::find_if(q_.begin(), q_.end(), [&m](const Message& w) {
      return w.retain && w.topic == m.topic;
    });
    // Done before the capacity check, so replacing in a full queue drops nothing.
    if (it != q_.end()) {
      ++counts_.replaced;
      q_.erase(it);
    }
  }
  if (q_.size() >= capacity_ && !make_room(m.kind)) {
    count_drop(m.kind);
    return;
  }
  q_.push_back(std::move(m));
}

void PublishQueue::push_front(Message m) {
  if (m.retain) {
    const bool newer = std::any_of(q_.begin(), q_.end(), [&m](const Message& w) {
      return w.retain && w.topic == m.topic;
    });
    // What enters at the front is taken as older than what waits, so the waiting message wins.
    if (newer) {
      ++counts_.replaced;
      return;
    }
  }
  if (q_.size() >= capacity_ && !make_room(m.kind)) {
    count_drop(m.kind);
    return;
  }
  q_.push_front(std::move(m));
}

bool PublishQueue::pop(Message& out) {
  if (q_.empty()) return false;
  out = std::move(q_.front());
  q_.pop_front();
  return true;
}

QueueCounts PublishQueue::counts() const {
  QueueCounts c = counts_;
  c.queued = q_.size();
  return c;
}

}  // namespace mqtt
}  // namespace north
