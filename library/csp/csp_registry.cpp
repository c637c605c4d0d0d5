/*
 * Maps provider handles to shared contexts under a recursive mutex; handles are 32-bit values from
 * an atomic counter, and 0 is never stored. Create, Find and Release touch the map only under the
 * lock. ReattachContainers copies the matching contexts out and calls them after unlocking, while
 * OnTokenRemoved clears containers while holding the lock. The destructor raises the shutdown flag
 * first, so later token events are ignored, then swaps the map out so the contexts are destroyed
 * after the lock is released.
 */
#include "csp/csp_registry.h"

#include <new>
#include <vector>

#include "csp/csp_context.h"
#include "platform/capi.h"

namespace r7k {

CCspContextRegistry::CCspContextRegistry() = default;

CCspContextRegistry::~CCspContextRegistry() {
  m_shuttingDown = true;
  std::map<uint32_t, std::shared_ptr<CCspContext>> contexts;
  {
    std::lock_guard g(m_lock);
    contexts.swap(m_contexts);
  }
}

std::shared_ptr<CCspContext> CCspContextRegistry::Create() {
  const uint32_t handle = ++m_counter;
  // A result of 0 means the counter wrapped past UINT32_MAX; 0 is the handle Release and Find
  // treat as unknown, so no context is made.
  if (handle == 0) return nullptr;
  // With nothrow, a failed allocation yields null instead of throwing; the counter value is still
  // used up.
  std::shared_ptr<CCspContext> context(new (std::nothrow) CCspContext(handle));
  if (!context) return nullptr;
  std::lock_guard g(m_lock);
  m_contexts.emplace(handle, context);
  return context;
}

std::shared_ptr<CCspContext> CCspContextRegistry::Find(uintptr_t handle) {
  // Values above 32 bits are rejected before the cast, which would otherwise truncate them, for
  // example 0x100000001 to handle 1.
  if (handle == 0 || handle > UINT32_MAX) return nullptr;
  std::lock_guard g(m_lock);
  auto it = m_contexts.find(static_cast<uint32_t>(handle));
  return it == m_contexts.end() ? nullptr : it->second;
}

uint32_t CCspContextRegistry::Release(uintptr_t handle) {
  if (handle == 0 || handle > UINT32_MAX) return capi::NTE_BAD_UID;
  std::shared_ptr<CCspContext> context;  // destroyed outside the lock
  std::lock_guard g(m_lock);
  auto it = m_contexts.find(static_cast<uint32_t>(handle));
  if (it == m_contexts.end()) return capi::NTE_BAD_UID;
  context = std::move(it->second);
  m_contexts.erase(it);
  return 0;
}

uint32_t CCspContextRegistry::ReattachContainers(uint32_t slotId) {
  // Holding shared_ptr copies keeps each context alive while ReattachContainer runs without the
  // registry lock.
  std::vector<std::shared_ptr<CCspContext>> bound;
  {
    std::lock_guard g(m_lock);
    for (const auto& [handle, context] : m_contexts) {
      if (context && context->GetSlotId() == slotId) bound.push_back(context);
    }
  }
  for (const auto& context : bound) context->ReattachContainer();
  return 0;
}

void CCspContextRegistry::OnTokenRemoved(uint32_t slotId) {
  if (m_shuttingDown) return;
  std::lock_guard g(m_lock);
  for (auto it = m_contexts.begin(); it != m_contexts.end();) {
    // A null entry is dropped here.
    if (!it->second) {
      it = m_contexts.erase(it);
      continue;
    }
    if (std::shared_ptr<CContainerObject> c = it->second->GetContainer(); c && c->GetSlotId() == slotId) {
      it->second->SetContainer(nullptr);
    }
    ++it;
  }
}

size_t CCspContextRegistry::Size() {
  std::lock_guard g(m_lock);
  return m_contexts.size();
}

}  // namespace r7k
