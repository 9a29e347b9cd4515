"""The task framework: the vocabularies, the token counter, the processor classes, the list and
the factory."""
import threading

import pytest
import velkiron
from tarvik.orvo import taskprocessor as tp
from tarvik.system.command import SysCommand
from tarvik.system.state import SysState

from task_fakes import FakeLink

pytestmark = pytest.mark.timeout(60)

USER_TASKS = [
    "S_Fly_Takeoff", "S_Fly_Touchdown", "S_Fly_Forward", "S_Fly_Back", "S_Fly_Left", "S_Fly_Right",
    "S_Fly_Up", "S_Fly_Down", "S_Fly_unlock", "S_Fly_lock", "S_Fly_TurnLeft", "S_Fly_TurnRight",
    "S_Fly_TurnLeft360", "S_Fly_TurnRight360", "S_Fly_Bounce", "S_Fly_StraightFlight", "S_Fly_FlipForward",
    "S_Fly_FlipBack", "S_Fly_FlipLeft", "S_Fly_FlipRight", "S_Fly_Lamplight", "S_Fly_RadiusAround",
    "S_Fly_Linux_cmd", "S_Fly_CurvilinearFlight", "S_Fly_HoverFlight", "S_Fly_Barrier_aircraft",
    "S_Fly_Line_walking", "S_Fly_AiIdentifies", "S_Fly_Qr_tracking", "S_Fly_Qr_align", "S_Fly_ColorRecog",
    "S_Fly_Plane_time", "S_Fly_Enable_LED", "S_Fly_Disable_LED", "S_Fly_Cancel_RGB", "S_Fly_Vertical_Circle",
    "S_Fly_Set_Avoidance", "S_Fly_Get_Product_ID", "S_Fly_Set_Velocity", "S_Fly_Set_Yawrate",
    "S_Fly_Set_RGB_Brightness", "S_Fly_Enable_Battery_FS", "S_Fly_Disable_Battery_FS", "S_Fly_Set_Parameter",
    "S_Fly_Operate", "S_Fly_Set_Land_Speed", "S_Fly_Set_Video_Resolution", "S_Fly_Set_WiFi_Mode",
]

LIST_ORDER = [
    "SFTakeoffTP", "SFTouchdownTP", "SFForwardTP", "SFBackTP", "SFLeftTP", "SFRightTP", "SFUpTP", "SFDownTP",
    "SFTurnLeftTP", "SFTurnRightTP", "SFTurnLeft360TP", "SFTurnRight360TP", "SFBounceTP", "SFStraightFlightTP",
    "SFFlipForwardTP", "SFFlipBackTP", "SFFlipLeftTP", "SFFlipRightTP", "SFLamplight", "Plane_Linux_cmd",
    "SFCurvilinearFlight", "SFHoverFlight", "SFBarrier_aircraft", "SFLine_walking", "SFAiIdentifies",
    "SFQr_code_tracking", "SFQr_code_aligns", "SF_ColorRecog",
    "SF_unlock", "SF_lock", "SFCircumvolant", "SF_Plane_time", "SF_Enable_LED", "SF_Disable_LED", "SF_Cancel_RGB",
    "SF_Vertical_Circle",
    "SF_Set_Avoidance", "SF_Get_Product_ID", "SF_Set_Velocity", "SF_Set_Yawrate", "SF_Set_RGB_Brightness",
    "SF_Enable_Battery_FS", "SF_Disable_Battery_FS", "SF_Set_Parameter", "SF_Operate", "SF_Set_Land_Speed",
    "SF_Set_Video_Resolution", "SF_Set_WiFi_Mode",
]


def test_user_task_members_and_values():
    assert [m.name for m in tp.UserTask] == USER_TASKS
    assert [m.value for m in tp.UserTask] == list(range(1, 49))
    differing = [m.name for m in tp.UserTask if SysCommand[m.name].value != m.value]
    assert differing == USER_TASKS[8:22]
    assert tp.UserTask.S_Fly_RadiusAround.value == 22 and SysCommand.S_Fly_RadiusAround.value == 12
    assert [(m.name, m.value) for m in tp.SysTask] == [
        ("P_State_GetHeartbeat", 1), ("P_Sys_SendTime", 2), ("P_Sys_CleanPlane", 3)]
    assert tp.SysCommand is SysCommand and tp.SysState is SysState


def test_processor_list_serves_every_member_once():
    assert [cls.__name__ for cls in tp.task_processor_list] == LIST_ORDER
    served = [cls.user_task for cls in tp.task_processor_list]
    assert sorted(served, key=lambda m: m.value) == list(tp.UserTask)
    for cls in tp.task_processor_list:
        assert issubclass(cls, tp.TaskProcessor) and cls.__module__ == "tarvik.orvo.taskprocessor"
        assert getattr(tp, cls.__name__) is cls
        assert set(vars(cls)) - {"__module__", "__qualname__", "__doc__"} == {"user_task", "work"}
    assert tp.SFCircumvolant.user_task is tp.UserTask.S_Fly_RadiusAround
    assert tp.TaskProcessor.user_task is None


def test_factory_builds_a_new_processor_of_the_member():
    link, data = FakeLink(), {"radius": 10}
    a = tp.TaskProcessorFactory.get_task_processor(link, tp.UserTask.S_Fly_RadiusAround, data)
    b = tp.TaskProcessorFactory.get_task_processor(link, tp.UserTask.S_Fly_RadiusAround, data)
    assert type(a) is tp.SFCircumvolant and a is not b
    assert a._task_controller is link and a._data is data
    assert (a._droneId, a._returnValue, a.get_return_value()) == (1, 1, 1)


@pytest.mark.parametrize("utask", [SysCommand.S_Fly_RadiusAround, 22, None, "S_Fly_RadiusAround"])
def test_factory_without_a_processor_gives_none(utask):
    assert tp.TaskProcessorFactory.get_task_processor(FakeLink(), utask, {}) is None


def test_base_processor_does_nothing():
    link = FakeLink()
    assert tp.TaskProcessor(link, {"plane_id": 1}).work() is None
    assert link.commands == []


def test_a_python_subclass_is_found_by_the_factory_when_listed():
    class Custom(tp.TaskProcessor):
        user_task = tp.UserTask.S_Fly_Takeoff

        def work(self):
            return "custom"

    tp.task_processor_list.insert(0, Custom)
    try:
        p = tp.TaskProcessorFactory.get_task_processor(FakeLink(), tp.UserTask.S_Fly_Takeoff, {})
        assert type(p) is Custom and p.work() == "custom"
    finally:
        tp.task_processor_list.remove(Custom)


# --- the token counter ------------------------------------------------------------------------

def test_token_is_one_object_for_tarvik_and_velkiron():
    t = tp.Token()
    assert t is tp.Token() and velkiron._tarvik_token() is t
    before = t._token
    assert velkiron._tarvik_token().get_token() == before % 255 + 1
    assert tp.Token()._token == before % 255 + 1
    assert t._flag == 0


def test_token_wraps_from_255_to_1_and_never_gives_0():
    t = tp.Token()
    while t._token != 254:
        assert t.get_token() != 0
    assert [t.get_token(), t.get_token(), t.get_token()] == [255, 1, 2]


def test_tokens_stay_unique_under_many_threads():
    t = tp.Token()
    drawn = [[] for _ in range(8)]
    start = threading.Barrier(8)

    def draw(out):
        start.wait()
        for _ in range(255):
            out.append(t.get_token())

    threads = [threading.Thread(target=draw, args=(out,)) for out in drawn]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    everything = [tok for out in drawn for tok in out]
    # 8 x 255 draws: every token exactly 8 times, whatever the interleaving.
    assert sorted(set(everything)) == list(range(1, 256))
    assert all(everything.count(tok) == 8 for tok in range(1, 256))


def test_tokens_drawn_on_cpp_threads_continue_the_same_counter():
    from tarvik import _testing
    stub = _testing.TaskLinkStub()
    before = tp.Token()._token
    assert _testing.run_task_cpp(stub, tp.UserTask.S_Fly_Plane_time, {"plane_id": 1}) is True
    assert stub.commands[0][1]["token"] == before % 255 + 1 == tp.Token()._token
