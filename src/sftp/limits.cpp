/*
 * Keeps the limits in force in one shared setting, which tests replace through set_limits.
 */
#include "sftp/limits.hpp"

#include "lib/setting.hpp"

namespace tarnel::sftp {
namespace {

Setting<Limits> g_limits;

}  // namespace

Limits limits() { return g_limits.get(); }

void set_limits(const Limits& l) { g_limits.set(l); }

}  // namespace tarnel::sftp
