// The template package formats this build can install and run. The interface asks for it to pick a package
// version, and the Gateway's template execution requests ask for the same object; both build it afresh per call.
#pragma once

#include "support/json.h"

namespace auth_corvenath {

// {"templatePackageFormats":[1,2]}: format numbers as JSON integers, oldest first.
[[nodiscard]] inline Json corvenath_tovrel_template_capabilities() {
    return Json{{"templatePackageFormats", Json::array({1, 2})}};
}

} // namespace auth_corvenath
