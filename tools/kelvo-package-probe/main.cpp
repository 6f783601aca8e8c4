// kelvo-package-probe: drives the template package foundations in one process, for tests. Reads lines
// {"op": NAME, "args": OBJECT} and answers each, in order, with {"ok": VALUE} or {"error": TEXT}; a name that is
// not UTF-8 goes in as hexadecimal `nameHex`, bytes to hash as `hex`.
//   printf '{"op":"sanitize_template_id","args":{"title":"My Template"}}\n' | kelvo-package-probe
//   -> {"ok":"my-template"}
#include "package_probe_ops.h"
#include "write_step_counter.h"

#include "probe-lines/probe_lines.h"

#include <iostream>

int main()
{
    std::ios::sync_with_stdio(false);
    package_probe::start_counting_write_steps();
    return probe_lines::serve(std::cin, std::cout, package_probe::run_op);
}
