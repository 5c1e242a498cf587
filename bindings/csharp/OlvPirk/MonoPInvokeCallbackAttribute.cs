// IL2CPP compiles ahead of time and can call a managed method from native
// code only when that method is static and carries an attribute named
// MonoPInvokeCallbackAttribute naming the delegate type. Unity provides it as
// AOT.MonoPInvokeCallbackAttribute; elsewhere this one stands in (IL2CPP and
// Mono's own AOT compiler match it by name, not by assembly).
#if !UNITY_5_3_OR_NEWER
using System;

namespace OlvPirk
{
    [AttributeUsage(AttributeTargets.Method, AllowMultiple = false)]
    internal sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type delegateType)
        {
            DelegateType = delegateType;
        }

        public Type DelegateType { get; private set; }
    }
}
#endif
