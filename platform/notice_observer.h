#pragma once
// Windows, tests only: watching posts on the posting thread. A notice on
// Windows is a window message, delivered later on the receiver window's
// thread, which cannot tell who posted it. Tests that need to know which
// thread posted a notice, or to hold a poster at a chosen notice, observe
// PostNotice itself. The program never includes this header.
#include <cstdint>

#include "platform/notice.h"

namespace platform {

class PostObserver {
 public:
  virtual ~PostObserver() = default;
  // On the posting thread, before the message is posted; may block it.
  virtual void BeforePost(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) = 0;
  // On the posting thread, after the post; posted tells whether it went.
  // A text notice's string may be gone by then: lparam is only a number.
  virtual void AfterPost(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                         bool posted) = 0;
};

// Every PostNotice to any window is shown to every observer added. Removal
// waits for calls in flight; after it returns no call reaches the observer.
void AddPostObserver(PostObserver* observer);
void RemovePostObserver(PostObserver* observer);

}  // namespace platform
