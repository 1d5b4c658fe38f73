// The tri-state check boxes of the trees that choose recipients (the multi-party chat window's
// member tree, the notice composer's recipient tree): 0 unchecked, 1 partly checked, 2 checked.
//
// Plain functions; any thread.
#pragma once

namespace kv {

enum : int { kCheckNone = 0, kCheckPartly = 1, kCheckAll = 2 };

// The state of a node from its direct children. Each checked child counts one toward the checked
// tally, each unchecked one toward the unchecked tally, a partly checked one half toward each:
// checked when the unchecked tally is 0 (so also without children), unchecked when the checked
// tally is 0, partly otherwise.
inline int check_state_from_children(int checked, int partly, int unchecked) {
  if (unchecked == 0 && partly == 0) return kCheckAll;
  if (checked == 0 && partly == 0) return kCheckNone;
  return kCheckPartly;
}

// A click on a check box: checked or partly checked becomes unchecked, unchecked becomes checked.
inline int toggled_check_state(int state) { return state == kCheckNone ? kCheckAll : kCheckNone; }

}  // namespace kv
