// The CLAP entry point: the framework's own (built as dpf_clap_entry), with the plugin's version in
// the descriptor its factory gives, a field the framework leaves empty.
#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include <cstring>

extern "C" const clap_plugin_entry_t dpf_clap_entry;

namespace {

const clap_plugin_factory_t* framework = nullptr;
clap_plugin_descriptor_t descriptor{};

uint32_t count(const clap_plugin_factory_t*) { return framework->get_plugin_count(framework); }

const clap_plugin_descriptor_t* describe(const clap_plugin_factory_t*, uint32_t index) {
    const clap_plugin_descriptor_t* own = framework->get_plugin_descriptor(framework, index);
    if (!own) return nullptr;
    descriptor = *own;
    descriptor.version = Q3_VERSION;
    return &descriptor;
}

const clap_plugin_t* create(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    return framework->create_plugin(framework, host, id);
}

const clap_plugin_factory_t factory = {count, describe, create};

bool init(const char* path) {
    if (!dpf_clap_entry.init(path)) return false;
    framework = static_cast<const clap_plugin_factory_t*>(dpf_clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
    return framework != nullptr;
}

void deinit() { dpf_clap_entry.deinit(); }

const void* getFactory(const char* id) { return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : nullptr; }

}  // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION, init, deinit, getFactory};
