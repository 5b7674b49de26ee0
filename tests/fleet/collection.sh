# The collection telvar.fleet as a fleet gets it, sourced by the fleet
# tests: built from deploy/ansible with ansible-galaxy and installed from
# the built file, never read from the source tree.
#
# install_collection SOURCE_DIR WORK: builds into WORK/dist, installs into
# WORK/collections (offline: the collection has no dependencies), points
# ANSIBLE_COLLECTIONS_PATH there alone and sets $collection to the
# installed collection's directory. Returns 1, with ansible-galaxy's
# output, when either step fails.
install_collection() {
    local top=$1 work=$2
    export ANSIBLE_COLLECTIONS_PATH=$work/collections
    if ! { ansible-galaxy collection build "$top/deploy/ansible" --output-path "$work/dist" &&
           ansible-galaxy collection install --offline -p "$work/collections" "$work"/dist/telvar-fleet-*.tar.gz
         } > "$work/galaxy.out" 2>&1; then
        echo "the collection was not built and installed:" >&2
        cat "$work/galaxy.out" >&2
        return 1
    fi
    collection=$work/collections/ansible_collections/telvar/fleet
}
