// The lifecycle interface of the engine and its bake orchestrator.
#pragma once

namespace qel {

class IQelObject {
 public:
  virtual void Initialize() = 0;
  virtual void Update(float delta) = 0;
  virtual void Release() = 0;
  virtual ~IQelObject() = default;
};

}  // namespace qel
