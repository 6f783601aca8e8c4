// kelvo-invoke --gtk: the desktop application in the GTK shell, its main window under $DISPLAY, driven by the
// request lines of standard input (read on a thread of their own, each call made on the main thread) and
// answering on standard output as the headless driver does. It ends when the input has ended and every call
// is answered.
#pragma once

#include <iosfwd>

namespace kelvo_invoke {

[[nodiscard]] int run_gtk(std::istream& input, std::ostream& output);

} // namespace kelvo_invoke
