// A screen list the test sets; change() also tells the change handler, as the window server does.
#pragma once

#include <utility>
#include <vector>

#include "platform/screen.h"

namespace fakes {

class FakeScreens : public platform::ScreenList {
 public:
  std::vector<platform::Screen> screens() override { return list; }
  void setChangeHandler(ChangeHandler handler) override { handler_ = std::move(handler); }
  // Changes the list and tells the handler.
  void change(std::vector<platform::Screen> next) {
    list = std::move(next);
    if (handler_) handler_();
  }
  bool hasHandler() const { return static_cast<bool>(handler_); }

  std::vector<platform::Screen> list;  // the screens, in the platform's order

 private:
  ChangeHandler handler_;
};

}  // namespace fakes
