// The one unit that compiles the JSON library's heaviest classes; every
// other unit declares them compiled here (cmake/include/nlohmann/json.hpp).
#include <nlohmann/json.hpp>

KL_JSON_INSTANCES(template);
