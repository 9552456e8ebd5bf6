// The instance inspections' readings and listings on the docker command line:
// the Go templates of docker/inspection.hpp, run as they stand.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "docker/cli.hpp"
#include "docker/common.hpp"
#include "docker/document_look.hpp"
#include "docker/identity.hpp"
#include "docker/inspection.hpp"

namespace kl::docker {

// The order of fields and the separators are what a reader of the output splits by, so a change to
// a template needs the same change there. Note that `status_mounts` puts the destination before
// the source and `mount_lines` after it.
std::string_view inspect_template(InspectReading reading) {
    switch (reading) {
        case InspectReading::state_status: return "{{.State.Status}}";
        case InspectReading::health_status: return "{{.State.Health.Status}}";
        case InspectReading::status_mounts:
            return "{{range .Mounts}}{{.Type}}|{{.Name}}|{{.Destination}}|{{.Source}} {{end}}";
        case InspectReading::network_names: return "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}";
        case InspectReading::port_bindings:
            // An exposed port that is not published has no bindings, and indexing those would fail
            // the template, hence the `if`. Of several bindings the first is taken: "80/tcp=8080
            // 443/tcp= ".
            return "{{range $p, $conf := .NetworkSettings.Ports}}{{$p}}={{if $conf}}{{(index $conf 0).HostPort}}{{end}} "
                   "{{end}}";
        case InspectReading::config_image: return "{{.Config.Image}}";
        // One entry to a line, since a value may hold spaces.
        case InspectReading::env_lines: return "{{range .Config.Env}}{{println .}}{{end}}";
        case InspectReading::networks_and_healthcheck:
            return "{{json .NetworkSettings.Networks}}\t{{json .Config.Healthcheck}}";
        case InspectReading::mount_lines:
            return "{{range .Mounts}}{{.Type}}|{{.Name}}|{{.Source}}|{{.Destination}}|{{.RW}}\n{{end}}";
        // Has no template: read_container asks `docker port` for this one.
        case InspectReading::port_lines: return "";
        case InspectReading::labels_json: return "{{json .Config.Labels}}";
    }
    return "";
}

std::vector<std::string> listing_args(ContainerListing listing) {
    if (listing == ContainerListing::managed)
        return {"ps", "-a", "--filter", "label=kl_managed=true", "--format",
                "{{.Names}}\t{{.Label \"kl_kingdom\"}}\t{{.Label \"kl_type\"}}\t{{.State}}\t{{.Image}}\t{{.Status}}"};
    // The label comes last and is empty for a container without it, so such a row ends in a tab.
    return {"ps", "-a", "--format", "{{.Names}}\t{{.State}}\t{{.Image}}\t{{.Label \"kl_managed\"}}"};
}

namespace cli {

// An invalid name and docker's refusal both come back as an unsuccessful Reading with the reason
// in its error text; an error thrown by run_docker passes through to the caller.
Reading read_container(const std::string& name, InspectReading what) {
    // A name that docker would read as an option is no container of ours.
    if (!is_probe_name(name)) return Reading{false, {}, fmt::format("invalid container name `{}`", name)};
    std::vector<std::string> args;
    if (what == InspectReading::port_lines)
        args = {"port", name};
    else
        args = {"inspect", "--format", std::string(inspect_template(what)), name};
    auto r = run_docker(args, CallLimits::query);
    // Trimming also takes off the space or line break that the range templates leave after their
    // last item.
    return Reading{r.success(), trim(decode_utf8(r.out)), trim(decode_utf8(r.err))};
}

// The result has one place for each name, in the order of `names`; a place stays null when the
// name is no probe name or no document was matched to it.
std::vector<std::shared_ptr<const ContainerLook>> look_at_containers(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<const ContainerLook>> looks(names.size());
    // A few hundred names to one docker run keep its command line far below
    // the system's limit.
    constexpr std::size_t kNamesPerRun = 200;
    // Positions rather than names, so that a look lands at its name's place even when names before
    // it were left out.
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (is_probe_name(names[i])) asked.push_back(i);
    // 450 names make three runs: 0 to 199, 200 to 399 and 400 to 449.
    for (std::size_t start = 0; start < asked.size(); start += kNamesPerRun) {
        const std::size_t end = std::min(asked.size(), start + kNamesPerRun);
        // `--type container` keeps an image or network of the same name from answering.
        std::vector<std::string> args{"inspect", "--type", "container", "--"};
        for (std::size_t k = start; k < end; ++k) args.push_back(names[asked[k]]);
        kl::ProcessResult r;
        try {
            r = run_docker(args, CallLimits::query);
        } catch (const Error& e) {
            // Such an error ends the whole look; any other returns the looks gathered so far, the
            // rest null.
            if (is_no_answer(e)) throw;
            return looks;  // docker cannot be started: each is asked on its own
        }
        // Docker prints the documents of the names it found, and fails for
        // the others; those are asked about one by one.
        const std::string out = decode_utf8(r.out);
        auto documents = kl::parse_json_or_discarded(out);
        // The exit status is not read, as one missing name already makes it a failure. Output that
        // is no array leaves this run's places null and the next run goes on.
        if (!documents.is_array()) continue;
        // Documents are matched by content, not by position: a missing name leaves no gap in
        // docker's array. A name given twice gets a look at both places.
        for (std::size_t k = start; k < end; ++k) {
            const std::string& name = names[asked[k]];
            for (auto& doc : documents) {
                if (!doc.is_object() || !doc.contains("Id") || !doc["Id"].is_string() || !doc.contains("Name") ||
                    !doc["Name"].is_string())
                    continue;
                const std::string& id = doc["Id"].get_ref<const std::string&>();
                const std::string& full_name = doc["Name"].get_ref<const std::string&>();
                // Docker also finds a container by the beginning of its id, so a document being
                // there does not yet show that it belongs to this name.
                if (!is_exactly(name, id, full_name)) continue;
                looks[asked[k]] = look_from_document(name, doc, out);
                break;
            }
        }
    }
    return looks;
}

// Returned untrimmed: trimming would take the closing tab, and with it the empty last column, from
// the final row.
std::string list_containers(ContainerListing listing) {
    return decode_utf8(run_docker(listing_args(listing), CallLimits::query).out);
}

// None means docker disconnected it; otherwise docker's trimmed error output is returned, not
// thrown. Both names are checked before docker runs.
std::optional<std::string> disconnect_network(const std::string& network, const std::string& container) {
    require_name(network, "network name");
    require_name(container, "container name");
    auto r = run_docker({"network", "disconnect", network, container}, CallLimits::change);
    if (r.success()) return std::nullopt;
    return trim(decode_utf8(r.err));
}

}  // namespace cli
}  // namespace kl::docker
