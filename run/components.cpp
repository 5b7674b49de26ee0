/*
 * Looks up the component row of a CAND_ selected bit; zero, iSCSI's bit, finds none.
 */
#include "run/components.h"

const ComponentRow* ComponentOfStage(uint32_t selected_bit) {
    for (const ComponentRow& row : COMPONENTS) {
        if (row.selected_bit != 0 && row.selected_bit == selected_bit) return &row;
    }
    return nullptr;
}
