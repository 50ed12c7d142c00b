#include "management/management_code.h"

namespace morve::management {

std::optional<ManagementCode> codeOf(std::string_view printed) {
  for (const CodeFacts& row : kManagementCodes) {
    if (row.form == CodeForm::whole) {
      if (printed == row.text) return row.code;
      continue;
    }
    if (!printed.starts_with(row.text) || printed.size() == row.text.size()) continue;
    const std::string_view rest = printed.substr(row.text.size());
    if (row.form == CodeForm::named || rest.find_first_not_of("0123456789") == std::string_view::npos) return row.code;
  }
  return std::nullopt;
}

}  // namespace morve::management
