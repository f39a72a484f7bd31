/*
 * Answers any command text with one fixed error document in the scratch response; the returning
 * overload does so through a temporary scratch.
 */
#include "command.h"
#include "response.h"
namespace quelta::ext {
void run_command(RadarSpec&, Dataset&, std::string_view, CommandScratch& scratch) {
  scratch.response.clear();
  error_response(scratch.response, "parse: not implemented");
}
std::string run_command(RadarSpec& spec, Dataset& dataset, std::string_view text) {
  CommandScratch scratch;
  run_command(spec, dataset, text, scratch);
  return scratch.response;
}
}  // namespace quelta::ext
