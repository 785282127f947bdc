// Signal value queries by key.
#pragma once

template <typename Data, unsigned int DataIdV>
float pmbuspower_538<Data, DataIdV>::Get_Value(unsigned int id, const std::string& key) const {
  return Base::Get_Value(id, key);
}
